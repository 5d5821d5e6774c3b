// libFuzzer target: every input is a database file. It is loaded into a
// fresh image and, when the object ends up with an image, read back through
// the record calls and checked whole: no file may make Load touch memory
// outside the image, nor hand the record calls an image that breaks its
// invariants.
//
// Most inputs are refused for a header whose fields disagree. So that odd
// geometries reach the cluster data too, each input is loaded a second time
// with the fields that follow from others made to agree with them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/checker.h"
#include "fuzz_host.h"
#include "module/methods.h"
#include "persist/load.h"
#include "region/mapping.h"
#include "store/database.h"
#include "store/records.h"

namespace {

struct Harness {
  velk::fuzz::FuzzHost host{600};  // every trace is formatted, then dropped
  hOBJECT obj = nullptr;
  std::string path;
};

Harness* harness = nullptr;

void EndHarness() {
  delete harness;
  harness = nullptr;
}

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "load_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Fail("cannot write the input file", path);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) Fail("cannot write the input file", path);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// Reads every record back: EnumRecords over every index (ascending, as many
// as the clusters hold), then GetRecord of every key it gave.
void ReadBack(hOBJECT obj) {
  velk::DatabaseHeader* h = velk::Data(obj)->pHeader;
  uint64_t stored = 0;
  for (uint32_t c = 0; c < h->ClusterCount; ++c)
    stored += velk::RecordsInCluster(velk::ClusterAt(h, c));
  std::vector<uint8_t> data(h->RecordDataSize);
  std::vector<uint64_t> keys;
  uint8_t id[8];
  for (tDWORD i = 0; velk::EnumRecords(obj, i, id, data.data()) >= 0; ++i) {
    if (i >= stored) Fail("EnumRecords goes past the records");
    const uint64_t key = velk::KeyOf(id);
    if (!keys.empty() && key <= keys.back()) Fail("EnumRecords out of order");
    keys.push_back(key);
  }
  if (keys.size() != stored) Fail("EnumRecords misses records");
  for (uint64_t key : keys) {
    velk::StoreKey(id, key);
    if (velk::GetRecord(obj, id, data.data()) < 0) Fail("GetRecord misses an enumerated key");
  }
}

void LoadAndCheck(const uint8_t* data, size_t size) {
  WriteInput(harness->path, data, size);
  hOBJECT obj = harness->obj;
  const tERROR result = velk::Load(obj, harness->path.c_str());
  velk::DatabaseData* d = velk::Data(obj);
  if (d->pHeader == nullptr) {
    if (result >= 0) Fail("Load succeeded without an image");
  } else {
    // Whatever Load returned, an image it leaves attached is whole (after a
    // checksum mismatch it keeps one).
    velk::ProblemText problem;
    if (velk::VerifyImage(d->pHeader, d->MappedSize, &problem) < 0)
      Fail(result >= 0 ? "a loaded image is broken" : "a kept image is broken", problem);
    ReadBack(obj);
    if (velk::VerifyImage(d->pHeader, d->MappedSize, &problem) < 0)
      Fail("the record calls broke the image", problem);
  }
  velk::CloseMappedFile(obj);
}

// The input with RecordSize, RecordsPerCluster, ClusterCount, ClusterMask,
// ClustersOffset and DatabaseSize computed from ClusterSize, ClusterBits and
// the record sizes as a fresh image would have them. False when they cannot
// be, or when the input has them already.
bool WithDerivedFields(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  velk::DatabaseHeader h;
  if (size < sizeof h) return false;
  std::memcpy(&h, data, sizeof h);
  const uint64_t record = uint64_t{h.RecordIDSize} + h.RecordDataSize + 8;
  if (h.ClusterSize < 4 || record > h.ClusterSize || h.ClusterBits > 16) return false;
  const uint64_t offset =
      uint64_t{h.ClusterSize} * ((sizeof h + h.ClusterSize - 1) / h.ClusterSize);
  const uint64_t database = offset + (uint64_t{1} << h.ClusterBits) * h.ClusterSize;
  if (database > UINT32_MAX) return false;
  velk::DatabaseHeader g = h;
  g.RecordSize = static_cast<uint32_t>(record);
  g.RecordsPerCluster = (h.ClusterSize - 4) / g.RecordSize;
  g.ClusterCount = 1u << h.ClusterBits;
  g.ClusterMask = h.ClusterBits == 0 ? 0 : 0xFFFFFFFFu << (32 - h.ClusterBits);
  g.ClustersOffset = static_cast<uint32_t>(offset);
  g.DatabaseSize = static_cast<uint32_t>(database);
  if (std::memcmp(&g, &h, sizeof h) == 0) return false;
  out->assign(data, data + size);
  std::memcpy(out->data(), &g, sizeof g);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new Harness;
  if (!harness->host.ok()) Fail("no host");
  harness->path = harness->host.dir() + "input.db";
  harness->obj = harness->host.NewObject();
  if (harness->obj == nullptr) Fail("no object");
  std::atexit(EndHarness);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadAndCheck(data, size);
  std::vector<uint8_t> derived;
  if (WithDerivedFields(data, size, &derived)) LoadAndCheck(derived.data(), derived.size());
  return 0;
}
