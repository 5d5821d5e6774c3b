// Writes the seed corpus of load_fuzzer: valid database files of several
// geometries and flag combinations, made by the module's own InitNew,
// UpdateRecord and Save. The output is the same on every run (fixed keys and
// days), so the committed files can be made again.
//
//   make_load_corpus DIR
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "module/methods.h"
#include "persist/save.h"
#include "region/init_new.h"
#include "region/mapping.h"
#include "store/database.h"
#include "store/records.h"

namespace {

struct Seed {
  const char* name;
  uint32_t data_size;
  uint32_t requested;  // bytes of clusters asked of InitNew
  uint32_t records;
  uint32_t flags;
};

constexpr uint32_t kC = velk::DBF_CHECKSUM;
constexpr uint32_t kS = velk::DBF_SCRAMBLE;

constexpr Seed kSeeds[] = {
    {"d13-c8-plain", 13, 0x8000, 40, 0},
    {"d13-c8-checksum", 13, 0x8000, 40, kC},
    {"d13-c8-scramble", 13, 0x8000, 40, kS},
    {"d13-c8-checksum-scramble", 13, 0x8000, 40, kC | kS},
    {"d13-c8-empty-checksum", 13, 0x8000, 0, kC},
    {"d1-c1-checksum-scramble", 1, 0, 30, kC | kS},
    {"d16-c4-checksum", 16, 0x4000, 20, kC},
    {"d60-c16-scramble", 60, 0x10000, 16, kS},
    {"d4-c2-plain", 4, 0x2000, 12, 0},
    // More records than one cluster holds: the image grows to two.
    {"d100-grown-checksum-scramble", 100, 0, 40, kC | kS},
};

bool Make(velk::fuzz::FuzzHost& fh, const Seed& s, const std::string& dir) {
  const std::string path = dir + s.name + ".db";
  hOBJECT obj = fh.NewObject(path);
  if (obj == nullptr || velk::InitNew(obj, 1, 8, s.data_size, s.requested) != 0) return false;
  std::mt19937_64 rng(s.data_size * 1000 + s.records);
  std::vector<uint8_t> data(s.data_size);
  for (uint32_t i = 0; i < s.records; ++i) {
    fh.host().SetClockDay(19000 + i % 7);
    velk::Data(obj)->DayCounter = 0;  // the next call asks the clock
    const uint64_t key = rng();
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint8_t id[8];
    velk::StoreKey(id, key);
    if (velk::UpdateRecord(obj, id, data.data()) < 0) return false;
  }
  velk::Data(obj)->Flags = s.flags;
  const bool saved = velk::Save(obj, path.c_str()) >= 0;
  velk::CloseMappedFile(obj);
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_load_corpus DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  if (dir.back() != '/') dir += '/';
  velk::fuzz::FuzzHost fh(0);
  if (!fh.ok()) {
    std::fprintf(stderr, "make_load_corpus: no host\n");
    return 1;
  }
  for (const Seed& s : kSeeds) {
    if (!Make(fh, s, dir)) {
      std::fprintf(stderr, "make_load_corpus: %s failed\n", s.name);
      return 1;
    }
  }
  return 0;
}
