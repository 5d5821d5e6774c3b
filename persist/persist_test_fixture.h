// Fixtures of the Load and Save tests: a database of records that are no
// whole number of words, and the file read back as bytes.
#ifndef VELK_PERSIST_PERSIST_TEST_FIXTURE_H_
#define VELK_PERSIST_PERSIST_TEST_FIXTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "format/checker.h"
#include "format/layout.h"
#include "hash/md5.h"
#include "module/methods.h"
#include "persist/load.h"
#include "persist/save.h"
#include "region/init_new.h"
#include "region/mapping.h"
#include "store/records.h"
#include "support/child.h"
#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk::persist_test {

using Bytes = std::vector<uint8_t>;
using ::velk::testing::Child;
using ::velk::testing::Key;
using ::velk::testing::RunInChild;

// Records of 29 bytes, stored as 25: no stored record is whole words.
constexpr uint32_t kDataSize = 13;
constexpr uint32_t kType = 7;
constexpr uint32_t kStored = 8 + kDataSize + 4;

// Offsets of header fields in a file.
constexpr size_t kVersionAt = 4, kCheckSumAt = 8, kBitsAt = 24, kMaskAt = 28, kCountAt = 32,
                 kOffsetAt = 36, kSizeAt = 40, kClusterSizeAt = 44, kIdSizeAt = 56,
                 kDataSizeAt = 60, kRecordSizeAt = 64, kPerClusterAt = 68, kClientsAt = 72,
                 kFlagsAt = 76;

__attribute__((format(printf, 1, 2))) inline std::string Text(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

inline Bytes ReadFileBytes(const std::string& path) {
  Bytes out;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

inline bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// Equal byte strings; on a difference, where it starts rather than both in full.
inline ::testing::AssertionResult SameBytes(const Bytes& a, const Bytes& b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure()
         << "sizes " << a.size() << " and " << b.size() << ", first difference at byte " << i;
}

inline void Set32(Bytes& f, size_t at, uint32_t v) { Store32(&f[at], v); }
inline uint32_t Get32(const Bytes& f, size_t at) { return Load32(&f[at]); }

inline DatabaseHeader HeaderOf(const Bytes& file) {
  DatabaseHeader h{};
  std::memcpy(&h, file.data(), std::min(file.size(), sizeof h));
  return h;
}

inline std::set<std::string> DirEntries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// Every cluster's count word and its records, HitCount included, as the
// image holds them: what a Load must bring back.
inline Bytes RecordsOf(DatabaseHeader* h) {
  Bytes out;
  for (uint32_t c = 0; c < h->ClusterCount; ++c) {
    uint8_t* cluster = ClusterAt(h, c);
    const size_t n = RecordsInCluster(cluster);
    out.insert(out.end(), cluster, cluster + 4 + n * h->RecordSize);
  }
  return out;
}

// Where the count words and the records of a file with plain cluster data lie.
struct FileLayout {
  std::vector<size_t> count_at;
  std::vector<std::vector<size_t>> record_at;
  size_t end = 0;
};

inline FileLayout LayoutOf(const Bytes& file) {
  const DatabaseHeader h = HeaderOf(file);
  FileLayout l;
  size_t pos = sizeof(DatabaseHeader);
  for (uint32_t c = 0; c < h.ClusterCount && pos + 4 <= file.size(); ++c) {
    l.count_at.push_back(pos);
    const uint32_t n = Get32(file, pos);
    pos += 4;
    l.record_at.emplace_back();
    for (uint32_t j = 0; j < n && pos + StoredRecordSize(h.RecordSize) <= file.size();
         ++j, pos += StoredRecordSize(h.RecordSize))
      l.record_at.back().push_back(pos);
  }
  l.end = pos;
  return l;
}

// The file with its cluster data made plain, from the file format alone:
// the key starts at the first word of CheckSum; every count word and every
// stored record is one block, and the key moves on by each block's first
// plain word.
inline Bytes Descramble(Bytes file) {
  const DatabaseHeader h = HeaderOf(file);
  uint32_t key = Get32(file, kCheckSumAt);
  size_t pos = sizeof(DatabaseHeader);
  auto block = [&](size_t size) {
    if (pos + size > file.size()) return false;
    uint32_t chain = key;
    for (size_t i = 0; i + 4 <= size; i += 4) {
      const uint32_t c = Get32(file, pos + i);
      Set32(file, pos + i, c ^ chain);
      chain = (chain + c) ^ c;
    }
    const uint32_t w = size >= 4 ? Get32(file, pos) : 0;
    key = (key + w) ^ w;
    pos += size;
    return true;
  };
  for (uint32_t c = 0; c < h.ClusterCount && block(4); ++c) {
    const uint32_t n = Get32(file, pos - 4);
    for (uint32_t j = 0; j < n; ++j)
      if (!block(StoredRecordSize(h.RecordSize))) return file;
  }
  return file;
}

class PersistTest : public ::velk::testing::ModuleTest {
 protected:
  // A new object named `path` with a fresh database of kDataSize records:
  // with the default request, eight clusters of a page.
  hOBJECT NewDatabase(const std::string& path, uint32_t requested = 0x8000) {
    hOBJECT obj = MakeObject(path);
    EXPECT_NE(obj, nullptr);
    if (obj != nullptr) {
      EXPECT_EQ(InitNew(obj, kType, 8, kDataSize, requested), 0);
    }
    return obj;
  }
  static Bytes DataFor(uint64_t key) {
    Bytes d(kDataSize);
    for (uint32_t i = 0; i < kDataSize; ++i) d[i] = static_cast<uint8_t>((key >> (i % 8)) + i);
    return d;
  }
  // Stores the record of `key` stamped with `day`.
  void Put(hOBJECT obj, uint64_t key, uint32_t day) {
    host().SetClockDay(day);
    Data(obj)->DayCounter = 0;  // the next call asks the clock
    EXPECT_GE(UpdateRecord(obj, Key(key).data(), DataFor(key).data()), 0);
  }
  // Record j of cluster c of an eight-cluster database.
  static uint64_t KeyAt(uint32_t c, uint32_t j) {
    return (static_cast<uint64_t>((c << 29) | (j + 1)) << 32) | (c * 977 + j * 31);
  }
  static constexpr uint32_t kPerCluster = 5;
  // kPerCluster records in each of the eight clusters, each of its own day,
  // some read more than once.
  void Populate(hOBJECT obj) {
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t j = 0; j < kPerCluster; ++j) {
        Put(obj, KeyAt(c, j), 20000 + 10 * c + j);
        for (uint32_t r = 0; r < j; ++r) GetRecord(obj, Key(KeyAt(c, j)).data(), nullptr);
      }
  }
  static tERROR SaveWith(hOBJECT obj, uint32_t flags, const std::string& path) {
    Data(obj)->Flags = flags;
    return Save(obj, path.c_str());
  }
  static int CountRecords(hOBJECT obj) {
    int n = 0;
    while (EnumRecords(obj, static_cast<tDWORD>(n), nullptr, nullptr) >= 0) ++n;
    return n;
  }
};

}  // namespace velk::persist_test

#endif  // VELK_PERSIST_PERSIST_TEST_FIXTURE_H_
