/*
 * Tests how Save and Load carry a record database between its shared memory image and a disk file,
 * by comparing bytes with a second account of the file format kept here. PersistTest builds
 * databases with predictable keys, data and days. The suites then save them, read the file back
 * raw, and compare it with the image, with a digest computed separately, or with a descrambled
 * copy. Failure tests check that a refused Save leaves the earlier file intact and that a refused
 * Load leaves no image to join. An image is found by its path, so a database has to be closed by
 * its last client before a Load of that path reads the file.
 */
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

#include "hash/md5.h"
#include "persist/load.h"
#include "persist/save.h"
#include "region/init_new.h"
#include "region/mapping.h"
#include "store/checker.h"
#include "store/layout.h"
#include "store/records.h"
#include "support/child.h"
#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Child;
using testing::Key;
using testing::RunInChild;

// Records of 29 bytes, stored as 25: no stored record is whole words.
constexpr uint32_t kDataSize = 13;
constexpr uint32_t kType = 7;
// Key, data and the 4 bytes after the data make 8 + 13 + 4 = 25. The last 4 bytes of the record in
// memory, its HitCount, are not written, which is why file offsets below step by RecordSize - 4.
constexpr uint32_t kStored = 8 + kDataSize + 4;

// Offsets of header fields in a file.
constexpr size_t kVersionAt = 4, kCheckSumAt = 8, kBitsAt = 24, kMaskAt = 28, kCountAt = 32,
                 kOffsetAt = 36, kSizeAt = 40, kClusterSizeAt = 44, kIdSizeAt = 56,
                 kDataSizeAt = 60, kRecordSizeAt = 64, kPerClusterAt = 68, kClientsAt = 72,
                 kFlagsAt = 76;

// The format attribute lets the compiler check the arguments against a literal format. Output
// beyond 511 characters is cut off, so this suits trace lines but not paths of arbitrary length.
__attribute__((format(printf, 1, 2))) std::string Text(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// A file that cannot be opened gives the same empty result as an empty file, and a read error ends
// the loop with what was read so far. Callers therefore assert a size or exact content before they
// index into the bytes.
Bytes ReadFileBytes(const std::string& path) {
  Bytes out;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

// The mode 0600 applies only when the file is created; an existing file is truncated and keeps its
// mode. One write call has to take all the bytes, and a short count is reported as failure.
bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// Equal byte strings; on a difference, where it starts rather than both in full.
::testing::AssertionResult SameBytes(const Bytes& a, const Bytes& b) {
  if (a == b) return ::testing::AssertionSuccess();
  // If one string is a prefix of the other, the index stops at the shorter length, so the reported
  // position is where the longer one goes on.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure()
         << "sizes " << a.size() << " and " << b.size() << ", first difference at byte " << i;
}

// Neither this nor Get32 checks bounds: at + 4 must not exceed the size of f.
void Set32(Bytes& f, size_t at, uint32_t v) { Store32(&f[at], v); }
uint32_t Get32(const Bytes& f, size_t at) { return Load32(&f[at]); }

// The header is zeroed first, so a file shorter than a header gives zero for the missing fields. A
// missing ClusterCount then makes LayoutOf and Descramble visit no cluster.
DatabaseHeader HeaderOf(const Bytes& file) {
  DatabaseHeader h{};
  std::memcpy(&h, file.data(), std::min(file.size(), sizeof h));
  return h;
}

// Lists bare names, directories included, without descending into them. Comparing the whole set
// shows a leftover temporary file whatever its name is.
std::set<std::string> DirEntries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// Every cluster's count word and its records, HitCount included, as the
// image holds them: what a Load must bring back.
Bytes RecordsOf(DatabaseHeader* h) {
  // Bytes behind the last live record are left out on purpose: deleted records leave old contents
  // there that Save does not write, so a loaded image may differ in them.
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
  // The offset just past the last count or record that was walked. It equals the file size when
  // nothing follows the cluster data.
  size_t end = 0;
};

// Walks the file as Load must: a count word, then that many records of RecordSize - 4 bytes, with
// no padding between clusters. With five records per cluster the first count lies at 80, its
// records at 84, 109, 134, 159 and 184, and the next count at 209. The counts must be plain, so a
// scrambled file has to go through Descramble first. A record that does not fit in the file is not
// listed.
FileLayout LayoutOf(const Bytes& file) {
  const DatabaseHeader h = HeaderOf(file);
  FileLayout l;
  size_t pos = sizeof(DatabaseHeader);
  for (uint32_t c = 0; c < h.ClusterCount && pos + 4 <= file.size(); ++c) {
    l.count_at.push_back(pos);
    const uint32_t n = Get32(file, pos);
    pos += 4;
    l.record_at.emplace_back();
    for (uint32_t j = 0; j < n && pos + h.RecordSize - 4 <= file.size();
         ++j, pos += h.RecordSize - 4)
      l.record_at.back().push_back(pos);
  }
  l.end = pos;
  return l;
}

// The file with its cluster data made plain, from the file format alone:
// the key starts at the first word of CheckSum; every count word and every
// stored record is one block, and the key moves on by each block's first
// plain word.
Bytes Descramble(Bytes file) {
  // The parameter is a copy, so the caller's scrambled bytes stay as they are. The header is not
  // scrambled, and its geometry and CheckSum can be read at once.
  const DatabaseHeader h = HeaderOf(file);
  uint32_t key = Get32(file, kCheckSumAt);
  size_t pos = sizeof(DatabaseHeader);
  // Decodes one block in place and moves pos and key on. With key 5 and plain word 3, the file
  // holds 3 ^ 5 = 6; the chain for the next word is (5 + 6) ^ 6 = 13, and the key for the next
  // block is (5 + 3) ^ 3 = 11. A block that would pass the end of the file changes nothing and
  // returns false.
  auto block = [&](size_t size) {
    if (pos + size > file.size()) return false;
    uint32_t chain = key;
    // Only whole words are decoded. In a record of 25 bytes that is 24, and the last byte stands
    // in the file as it is in memory.
    for (size_t i = 0; i + 4 <= size; i += 4) {
      // The scrambled word has to be read before it is overwritten, because the chain advances by
      // the scrambled value and not by the plain one.
      const uint32_t c = Get32(file, pos + i);
      Set32(file, pos + i, c ^ chain);
      chain = (chain + c) ^ c;
    }
    // Read after the loop, so this is the block's first word in plain form, which is what the key
    // advances by.
    const uint32_t w = size >= 4 ? Get32(file, pos) : 0;
    key = (key + w) ^ w;
    pos += size;
    return true;
  };
  for (uint32_t c = 0; c < h.ClusterCount && block(4); ++c) {
    // block(4) in the loop condition has already decoded the count and moved pos past it, hence
    // pos - 4.
    const uint32_t n = Get32(file, pos - 4);
    for (uint32_t j = 0; j < n; ++j)
      if (!block(h.RecordSize - 4)) return file;
  }
  return file;
}

// Shared ground for the suites below: building, filling, saving and counting databases. Keys and
// data are pure functions of their arguments, so another process can produce the same records
// without being sent them.
class PersistTest : public testing::ModuleTest {
 protected:
  // A new object named `path` with a fresh database of kDataSize records:
  // with the default request, eight clusters of a page.
  hOBJECT NewDatabase(const std::string& path, uint32_t requested = 0x8000) {
    // If an image of that name already exists, InitNew joins it instead of making a new one; some
    // tests call this twice with one path to get two clients.
    hOBJECT obj = MakeObject(path);
    EXPECT_NE(obj, nullptr);
    // EXPECT is used because ASSERT cannot return from a function with a result. If InitNew fails,
    // the test is marked failed but the object is still returned, so the callers' null check does
    // not stop on it.
    if (obj != nullptr) {
      EXPECT_EQ(InitNew(obj, kType, 8, kDataSize, requested), 0);
    }
    return obj;
  }
  // Each byte is the key shifted right by i % 8, plus i, cut to 8 bits. Key 42 begins 42, 21 + 1 =
  // 22, 10 + 2 = 12.
  static Bytes DataFor(uint64_t key) {
    Bytes d(kDataSize);
    for (uint32_t i = 0; i < kDataSize; ++i) d[i] = static_cast<uint8_t>((key >> (i % 8)) + i);
    return d;
  }
  // Stores the record of `key` stamped with `day`.
  void Put(hOBJECT obj, uint64_t key, uint32_t day) {
    // The day has to be set before the update that stamps it. Clearing DayCounter matters as well:
    // otherwise the object could go on with the day it already had and records would not get
    // distinct days.
    host().SetClockDay(day);
    Data(obj)->DayCounter = 0;  // the next call asks the clock
    EXPECT_GE(UpdateRecord(obj, Key(key).data(), DataFor(key).data()), 0);
  }
  // Record j of cluster c of an eight-cluster database.
  static uint64_t KeyAt(uint32_t c, uint32_t j) {
    // With eight clusters the top three bits of the key choose the cluster. KeyAt(3, 0) has the
    // high word 0x60000001 and the low word 3 * 977 = 0xB73. Keys rise with j, so record j also
    // ends up at index j of its cluster, which the tests that spoil a chosen record depend on.
    return (static_cast<uint64_t>((c << 29) | (j + 1)) << 32) | (c * 977 + j * 31);
  }
  static constexpr uint32_t kPerCluster = 5;
  // kPerCluster records in each of the eight clusters, each of its own day,
  // some read more than once.
  void Populate(hOBJECT obj) {
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t j = 0; j < kPerCluster; ++j) {
        // Days run from 20000 to 20074 without repeating, so a record restored to the wrong place
        // would also show a wrong day.
        Put(obj, KeyAt(c, j), 20000 + 10 * c + j);
        // Record j is read j more times. Together with the store, record 4 reaches a HitCount of
        // 5.
        for (uint32_t r = 0; r < j; ++r) GetRecord(obj, Key(KeyAt(c, j)).data(), nullptr);
      }
  }
  // Save takes its options from the object and not from an argument, so they are put there first.
  // They stay set on the object until the next call.
  static tERROR SaveWith(hOBJECT obj, uint32_t flags, const std::string& path) {
    Data(obj)->Flags = flags;
    return Save(obj, path.c_str());
  }
  static int CountRecords(hOBJECT obj) {
    // Asks for index 0, 1, 2 and so on until EnumRecords returns a negative result; the first
    // index refused is the number of records.
    int n = 0;
    while (EnumRecords(obj, static_cast<tDWORD>(n), nullptr, nullptr) >= 0) ++n;
    return n;
  }
};

// ---- round trips ------------------------------------------------------------

class PersistRoundTrip : public PersistTest, public ::testing::WithParamInterface<uint32_t> {};

// The loaded image is examined in a child process, which passes it back through a dump file to be
// compared with the bytes taken before the parent closed the database. The comparison covers
// position as well as content.
TEST_P(PersistRoundTrip, AnotherProcessLoadsEveryRecordBackInPlace) {
  const uint32_t flags = GetParam();
  const std::string path = DbPath();
  hOBJECT a = NewDatabase(path);
  ASSERT_NE(a, nullptr);
  // Random keys in every cluster but 5, so that an empty cluster lies among
  // full ones; deleted records leave stale bytes behind the live ones.
  std::mt19937_64 rng(flags + 1);
  std::vector<uint64_t> keys;
  while (keys.size() < 300) {
    const uint64_t k = rng();
    // The index is computed from the current header on each pass, so the test follows the geometry
    // in force at that moment.
    if (ClusterIndexOf(Data(a)->pHeader, k) == 5) continue;
    keys.push_back(k);
    Put(a, k, 19000 + static_cast<uint32_t>(keys.size() % 37));
    if (keys.size() % 3 == 0) GetRecord(a, Key(k).data(), nullptr);
  }
  // Deletes keys 0, 7, 14 up to 294, 43 of the 300, which leaves 257 to be saved.
  for (size_t i = 0; i < keys.size(); i += 7) ASSERT_EQ(DeleteRecord(a, Key(keys[i]).data()), 0);

  ASSERT_EQ(SaveWith(a, flags, path), 0);
  DatabaseHeader* h = Data(a)->pHeader;
  // Copied after Save, because Save sets CheckSum and FileFlags and resets the HitCounts, and
  // before CloseMappedFile, after which h must not be used. One client is attached here and one
  // after the Load, so the Clients field agrees too.
  const Bytes header(reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + 80);
  const Bytes records = RecordsOf(h);
  ASSERT_EQ(h->FileFlags, flags);
  CloseMappedFile(a);  // no client holds the database any more

  const std::string dump = tmpdir() + "loaded";
  // The child reports through its exit code, with a different number for each step that can fail,
  // so a failure in the parent names the step.
  ASSERT_EQ(RunInChild([&] {
              hOBJECT b = MakeObject();
              if (b == nullptr) return 10;
              if (Load(b, path.c_str()) != 0) return 11;
              // Rules out the shortcut: had the image survived, Load would have joined it and the
              // file would not have been tested at all.
              if (CountLines("velk\tLoad: connected to existing MMF") != 0) return 12;
              DatabaseHeader* loaded = Data(b)->pHeader;
              if (!VerifyImage(loaded, Data(b)->MappedSize).empty()) return 13;
              Bytes out(reinterpret_cast<uint8_t*>(loaded),
                        reinterpret_cast<uint8_t*>(loaded) + 80);
              const Bytes r = RecordsOf(loaded);
              out.insert(out.end(), r.begin(), r.end());
              const bool written = WriteFileBytes(dump, out);
              CloseMappedFile(b);
              return written ? 0 : 14;
            }),
            0);
  const Bytes loaded = ReadFileBytes(dump);
  // The iterators at offset 80 below are valid only if the dump holds at least a header, so this
  // has to stop the test and not just record a failure.
  ASSERT_GE(loaded.size(), 80u);
  // The same header (the checksum recomputed to the value stored), every
  // count, and every record in its place with its data, its day and
  // HitCount 0.
  EXPECT_TRUE(SameBytes(Bytes(loaded.begin(), loaded.begin() + 80), header));
  EXPECT_TRUE(SameBytes(Bytes(loaded.begin() + 80, loaded.end()), records));
}

std::string FlagsName(const ::testing::TestParamInfo<uint32_t>& info) {
  // Indexed by the flag value itself, so the names fit only while DBF_CHECKSUM is 1 and
  // DBF_SCRAMBLE is 2. A parameter above 3 would read past the array.
  static const char* const kNames[] = {"Plain", "Checksum", "Scramble", "ChecksumScramble"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Flags, PersistRoundTrip,
                         ::testing::Values(0u, DBF_CHECKSUM, DBF_SCRAMBLE,
                                           DBF_CHECKSUM | DBF_SCRAMBLE),
                         FlagsName);

// ---- the file Save writes ------------------------------------------------------

using SaveTest = PersistTest;

// For eight empty clusters the file is 80 + 4 * 8 = 112 bytes, whatever the flags. The header is
// compared with the image after the save, so the CheckSum written must also be the one left in
// memory.
TEST_F(SaveTest, AnEmptyDatabaseIsItsHeaderAndOneCountWordPerCluster) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  const uint32_t clusters = Data(a)->pHeader->ClusterCount;
  ASSERT_EQ(clusters, 8u);
  for (uint32_t flags : {0u, DBF_CHECKSUM, DBF_SCRAMBLE, DBF_CHECKSUM | DBF_SCRAMBLE}) {
    ASSERT_EQ(SaveWith(a, flags, DbPath("out")), 0) << flags;
    const Bytes f = ReadFileBytes(DbPath("out"));
    EXPECT_EQ(f.size(), 80u + 4 * clusters) << flags;
    const auto* image = reinterpret_cast<const uint8_t*>(Data(a)->pHeader);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 80), Bytes(image, image + 80)) << flags;
  }
}

TEST_F(SaveTest, WithoutDbfChecksumTheCheckSumIsZeroInFileAndImage) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  const Bytes zero(16, 0);
  for (uint32_t flags : {0u, DBF_SCRAMBLE}) {
    // This first save puts a non-zero CheckSum into the image. Without it the zero found after the
    // second save would prove nothing, as it could have been there from the start.
    ASSERT_EQ(SaveWith(a, DBF_CHECKSUM, DbPath("out")), 0);
    ASSERT_NE(Bytes(Data(a)->pHeader->CheckSum, Data(a)->pHeader->CheckSum + 16), zero);
    ASSERT_EQ(SaveWith(a, flags, DbPath("out")), 0) << flags;
    const Bytes f = ReadFileBytes(DbPath("out"));
    ASSERT_GE(f.size(), 80u);
    EXPECT_EQ(Bytes(f.begin() + kCheckSumAt, f.begin() + kCheckSumAt + 16), zero) << flags;
    EXPECT_EQ(Bytes(Data(a)->pHeader->CheckSum, Data(a)->pHeader->CheckSum + 16), zero) << flags;
  }
}

TEST_F(SaveTest, TheCheckSumIsTheDigestOfTheHeaderPageAndTheStoredRecords) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | 0x40, DbPath()), 0);  // other bits are carried and hashed
  const Bytes f = ReadFileBytes(DbPath());
  const DatabaseHeader h = HeaderOf(f);
  // A non-zero Clients in the file makes the zeroing below matter: hashing the header just as it
  // is stored would give another digest.
  ASSERT_EQ(h.Clients, 1u);
  ASSERT_EQ(h.FileFlags, DBF_CHECKSUM | 0x40);

  // Rebuilds the digest's input: ClustersOffset bytes of header page, zero beyond the first 80,
  // then the stored records in file order. CheckSum is blanked since it cannot cover itself, and
  // Clients because it changes as clients come and go. The count words are not part of the input.
  Bytes hashed(h.ClustersOffset, 0);
  std::copy(f.begin(), f.begin() + 80, hashed.begin());
  std::fill(hashed.begin() + kCheckSumAt, hashed.begin() + kCheckSumAt + 16, 0);
  Set32(hashed, kClientsAt, 0);
  const FileLayout l = LayoutOf(f);
  for (const auto& cluster : l.record_at)
    for (size_t at : cluster) hashed.insert(hashed.end(), f.begin() + at, f.begin() + at + kStored);
  // The records add 8 * 5 * 25 = 1000 bytes to the header page. This catches a layout walk that
  // missed some before the digests are compared.
  ASSERT_EQ(hashed.size(), h.ClustersOffset + 8 * kPerCluster * kStored);

  uint8_t context[kMd5ContextBuffer];
  uint8_t digest[16];
  // Passed to Finalize by pointer, so it has to hold the size of the digest buffer beforehand.
  uint32_t length = 16;
  ASSERT_EQ(hash_api_md5.Init(nullptr, context, sizeof context, 16, 0), 1u);
  ASSERT_EQ(hash_api_md5.Update(context, hashed.data(), static_cast<int32_t>(hashed.size())), 1u);
  ASSERT_EQ(hash_api_md5.Finalize(context, &length, digest), 1u);
  EXPECT_EQ(Bytes(f.begin() + kCheckSumAt, f.begin() + kCheckSumAt + 16),
            Bytes(digest, digest + 16));
}

// Without DBF_CHECKSUM the CheckSum is zero, and so is the first key. The chain then stays at
// zero, since (0 + c) ^ c is 0 for any word c, and XOR with it changes nothing. The two files
// differ in FileFlags alone.
TEST_F(SaveTest, ScramblingWithoutAChecksumChangesOnlyFileFlags) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  ASSERT_EQ(SaveWith(a, 0, DbPath("plain")), 0);
  ASSERT_EQ(SaveWith(a, DBF_SCRAMBLE, DbPath("scrambled")), 0);
  const Bytes plain = ReadFileBytes(DbPath("plain"));
  Bytes scrambled = ReadFileBytes(DbPath("scrambled"));
  // The size is 80 + 32 + 1000 = 1112 bytes: header, eight count words, forty records.
  ASSERT_EQ(plain.size(), 80u + 8 * 4 + 8 * kPerCluster * kStored);
  ASSERT_EQ(scrambled.size(), plain.size());
  EXPECT_EQ(Get32(plain, kFlagsAt), 0u);
  EXPECT_EQ(Get32(scrambled, kFlagsAt), DBF_SCRAMBLE);
  Set32(scrambled, kFlagsAt, 0);
  EXPECT_TRUE(SameBytes(scrambled, plain));
}

// The two files have different CheckSums, because FileFlags is part of the hashed header. The
// comparison therefore begins at byte 80.
TEST_F(SaveTest, AScrambledFileIsThePlainOneUnderTheChainFromItsCheckSum) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM, DbPath("plain")), 0);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, DbPath("scrambled")), 0);
  const Bytes plain = ReadFileBytes(DbPath("plain"));
  const Bytes scrambled = ReadFileBytes(DbPath("scrambled"));
  ASSERT_EQ(scrambled.size(), plain.size());
  // With a zero key the scrambled data would equal the plain data, and the check that they differ
  // would fail for a reason of its own.
  ASSERT_NE(Get32(scrambled, kCheckSumAt), 0u);
  EXPECT_FALSE(SameBytes(Bytes(scrambled.begin() + 80, scrambled.end()),
                         Bytes(plain.begin() + 80, plain.end())));
  const Bytes restored = Descramble(scrambled);
  EXPECT_TRUE(SameBytes(Bytes(restored.begin() + 80, restored.end()),
                        Bytes(plain.begin() + 80, plain.end())));
  // The stored count words were scrambled only while they were written.
  for (uint32_t c = 0; c < 8; ++c)
    EXPECT_EQ(RecordsInCluster(ClusterAt(Data(a)->pHeader, c)), kPerCluster);
}

TEST_F(SaveTest, EveryClientSeesHitCountsResetAndTheFlagsStored) {
  hOBJECT a = NewDatabase(DbPath());
  // The same path in the same process attaches a second client to the first one's image. Records
  // are put in through b and saved through a, and the effects are then looked at through b.
  hOBJECT b = NewDatabase(DbPath());  // joins
  ASSERT_NE(b, nullptr);
  Populate(b);
  DatabaseHeader* hb = Data(b)->pHeader;
  // Shows there is a count to reset; zeros after the save would otherwise mean little.
  ASSERT_EQ(GetHitCount(hb, RecordAt(hb, ClusterAt(hb, 3), 4)), 5u);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, DbPath("out")), 0);
  int records = 0;
  for (uint32_t c = 0; c < hb->ClusterCount; ++c)
    for (uint32_t j = 0; j < RecordsInCluster(ClusterAt(hb, c)); ++j, ++records)
      EXPECT_EQ(GetHitCount(hb, RecordAt(hb, ClusterAt(hb, c), j)), 0u) << c << ":" << j;
  // 8 * 5 records. The total guards against the loops passing because they found nothing to visit.
  EXPECT_EQ(records, 40);
  EXPECT_EQ(hb->FileFlags, DBF_CHECKSUM | DBF_SCRAMBLE);
  EXPECT_EQ(hb->Clients, 2u);
}

TEST_F(SaveTest, TheFileIsOwnerOnlyAndThePathIsNotRemembered) {
  const std::string target = DbPath("target");
  ASSERT_TRUE(WriteFileBytes(target, Bytes(10, 'x')));
  // The old file is readable and writable by all, so the 0600 expected below cannot have been
  // carried over from it.
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  // With no mask in force, the mode found afterwards is the one Save asked for and owes nothing to
  // the environment. The old mask is put back before the ASSERT, which could leave the function
  // early.
  const mode_t old_mask = umask(0);
  const tERROR saved = SaveWith(a, 0, target);
  umask(old_mask);
  ASSERT_EQ(saved, 0);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), 80u + 8 * 4 + 8 * kPerCluster * kStored);
  // The object still bears the name of its database and not that of the file it was saved to. The
  // database itself has no file here, which is why the directory holds just the target.
  EXPECT_STREQ(Data(a)->FileName, DbPath().c_str());
  EXPECT_EQ(DirEntries(tmpdir()), std::set<std::string>{"target"});  // no temporary file left
}

TEST_F(SaveTest, ThroughALinkTheFileItPointsToIsReplaced) {
  std::filesystem::create_directory(tmpdir() + "real");
  const std::string real = tmpdir() + "real/db";
  const std::string link = tmpdir() + "link";
  ASSERT_TRUE(WriteFileBytes(real, Bytes(10, 'x')));
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  ASSERT_EQ(SaveWith(a, 0, link), 0);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileBytes(real).size(), 80u + 8 * 4 + 8 * kPerCluster * kStored);
  EXPECT_EQ(DirEntries(tmpdir() + "real"), std::set<std::string>{"db"});
}

TEST_F(SaveTest, AfterAnotherClientGrewTheImageEveryClusterIsWritten) {
  const std::string path = DbPath();
  // This request gives a single cluster, so records added through b soon force the image to grow
  // while a still has the small one mapped.
  hOBJECT a = NewDatabase(path, 0x1000);
  hOBJECT b = NewDatabase(path, 0x1000);  // joins
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Data(a)->pHeader->ClusterCount, 1u);
  const uint32_t per_cluster = Data(a)->pHeader->RecordsPerCluster;
  std::mt19937_64 rng(7);
  const uint32_t n = 3 * per_cluster;
  for (uint32_t i = 0; i < n; ++i) Put(b, rng(), 20000);
  const uint32_t clusters = Data(b)->pHeader->ClusterCount;
  // Cluster counts are powers of two. Three clusters' worth of records cannot fit in one or two,
  // so there must be at least four.
  ASSERT_GE(clusters, 4u);
  ASSERT_EQ(CountRecords(b), static_cast<int>(n));
  // Establishes that a's mapping is behind: it covers less than the database now occupies, so Save
  // has to bring it up to date before it can reach the last clusters.
  ASSERT_LT(Data(a)->MappedSize, Data(b)->pHeader->DatabaseSize);

  ASSERT_EQ(SaveWith(a, 0, DbPath("out")), 0);
  EXPECT_EQ(Data(a)->MappedSize, Data(a)->pHeader->DatabaseSize);
  const Bytes f = ReadFileBytes(DbPath("out"));
  EXPECT_EQ(f.size(), 80u + 4 * clusters + n * kStored);
  EXPECT_EQ(HeaderOf(f).ClusterCount, clusters);
  const FileLayout l = LayoutOf(f);
  ASSERT_EQ(l.count_at.size(), clusters);
  size_t stored = 0;
  for (const auto& cluster : l.record_at) stored += cluster.size();
  EXPECT_EQ(stored, n);
  // Walking the counts ends exactly at the end of the file, so it has neither missing records nor
  // extra bytes.
  EXPECT_EQ(l.end, f.size());
}

// The object has a name but no InitNew was called, so there is nothing to save. The check has to
// come before the target is opened or truncated.
TEST_F(SaveTest, WithoutAnImageNoFileIsTouched) {
  const std::string target = DbPath("target");
  ASSERT_TRUE(WriteFileBytes(target, Bytes(10, 'x')));
  hOBJECT a = MakeObject(DbPath());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, target), errNOT_INITIALIZED);
  EXPECT_EQ(CountLines("velk\tSave: database not initialized", 300), 1);
  EXPECT_EQ(ReadFileBytes(target), Bytes(10, 'x'));
  EXPECT_EQ(DirEntries(tmpdir()), std::set<std::string>{"target"});
}

// ---- a Save that cannot complete ---------------------------------------------

class FailedSaveTest : public PersistTest {
 protected:
  // A database saved once to dir/db; then changed, so that another Save
  // would write another file.
  hOBJECT SavedThenChanged(const std::string& dir) {
    // dir must end in a slash, since file names are appended to it directly.
    std::filesystem::create_directory(dir);
    hOBJECT a = NewDatabase(DbPath());
    if (a == nullptr) return nullptr;
    Populate(a);
    EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, dir + "db"), 0);
    previous_ = ReadFileBytes(dir + "db");
    EXPECT_FALSE(previous_.empty());
    // Adds a sixth record to cluster 0. A Save that went through in spite of the failure would
    // then give a different file, which the byte comparison notices.
    Put(a, KeyAt(0, 9), 1);
    return a;
  }
  // Compares with the bytes kept by SavedThenChanged, which must have been called first with the
  // same dir.
  void ExpectPreviousFileKept(const std::string& dir) {
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir + "db"), previous_));
    EXPECT_EQ(DirEntries(dir), std::set<std::string>{"db"});  // no temporary file left
  }
  Bytes previous_;
};

TEST_F(FailedSaveTest, AReadOnlyDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind root";
  const std::string dir = tmpdir() + "ro/";
  hOBJECT a = SavedThenChanged(dir);
  ASSERT_NE(a, nullptr);
  // The file db stays writable by its owner, but no new entry can be made in the directory. The
  // error traced, 0x0D, is EACCES from creating the temporary file.
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  ClearLines();
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, dir + "db"), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tSave: CreateFile failed with error=0x0000000D", 300), 1);
  // Write permission is given back so that the directory's entries can be removed again.
  chmod(dir.c_str(), 0700);
  ExpectPreviousFileKept(dir);
}

TEST_F(FailedSaveTest, AWriteThatFailsPartWay) {
  const std::string dir = tmpdir() + "limited/";
  hOBJECT a = SavedThenChanged(dir);
  ASSERT_NE(a, nullptr);
  // Past 100 bytes every write fails: the header and the first count word
  // fit, the first cluster's records do not.
  const std::string path = dir + "db";
  // Runs in a child because lowering the hard limit cannot be undone by an ordinary process, and
  // it would hamper the tests that follow.
  EXPECT_EQ(RunInChild([&] {
              // The default action of SIGXFSZ ends the process. When it is ignored, write returns
              // EFBIG, the 0x1B in the expected trace.
              signal(SIGXFSZ, SIG_IGN);
              // The header and a count word take 84 bytes. The 16 left under the limit are fewer
              // than one 25-byte record.
              const struct rlimit limit = {100, 100};
              if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
              ClearLines();
              if (SaveWith(a, DBF_CHECKSUM, path) != errGENERIC_FAILURE) return 11;
              if (CountLines("velk\tSave: WriteFile failed with error=0x0000001B", 300) != 1)
                return 12;
              const tavrin::HostStats s = host().stats();
              // The failed Save must have released its buffers too: allocations and frees have to
              // balance.
              return s.allocations == s.frees ? 0 : 13;
            }),
            0);
  ExpectPreviousFileKept(dir);
}

TEST_F(FailedSaveTest, NoClusterBuffer) {
  const std::string dir = tmpdir() + "nomem/";
  hOBJECT a = SavedThenChanged(dir);
  ASSERT_NE(a, nullptr);
  // Neither the batch buffer nor one cluster's worth.
  host().FailAllocations(0, 2);
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, dir + "db"), errOUT_OF_MEMORY);
  // Ends the simulated shortage before anything else needs the heap.
  host().FailAllocations(0, 0);
  ExpectPreviousFileKept(dir);
  EXPECT_NE(Data(a)->pHeader, nullptr);  // the object keeps its image
}

// Save writes many clusters per write; with only one cluster's worth of heap
// it writes one at a time. The file is the same either way, and loads back.
TEST_F(FailedSaveTest, AHeapShortOfTheBatchSavesFromOneCluster) {
  const std::string dir = tmpdir() + "lowmem/";
  std::filesystem::create_directory(dir);
  hOBJECT a = NewDatabase(DbPath(), 0x100000);
  ASSERT_NE(a, nullptr);
  const uint32_t clusters = Data(a)->pHeader->ClusterCount;
  // Both buffer sizes give the same file only if the key and the digest carry over from one write
  // to the next, which takes enough clusters for more than one batch.
  ASSERT_EQ(clusters, 256u);  // several batches of clusters
  ASSERT_LT(Data(a)->pHeader->ClusterSize, 64u * 1024);
  // With 256 clusters the top byte of the key is the cluster number, so each cluster gets three
  // records, 768 in all.
  for (uint32_t c = 0; c < clusters; ++c)
    for (uint32_t j = 0; j < 3; ++j) Put(a, (static_cast<uint64_t>(c) << 56) | (j * 7919 + 1), c);
  const std::string batched = dir + "batched";
  const std::string single = dir + "single";
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, batched), 0);
  // The first allocation fails and the next succeeds, so Save has to fall back to the smaller
  // buffer and still return 0.
  host().FailAllocations(0, 1);
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, single), 0);
  host().FailAllocations(0, 0);
  const Bytes bytes = ReadFileBytes(batched);
  // 80 + 4 * 256 + 768 * 25 = 20304 bytes.
  EXPECT_EQ(bytes.size(), 80u + 4 * clusters + 3 * clusters * (Data(a)->pHeader->RecordSize - 4));
  EXPECT_TRUE(SameBytes(ReadFileBytes(single), bytes));

  hOBJECT b = MakeObject();
  ASSERT_NE(b, nullptr);
  // a still holds its own image, but under another path, so this reads the file.
  ASSERT_EQ(Load(b, batched.c_str()), 0);
  EXPECT_EQ(CountRecords(b), static_cast<int>(3 * clusters));
}

TEST_F(FailedSaveTest, ACountOverTheCapacity) {
  const std::string dir = tmpdir() + "count/";
  hOBJECT a = SavedThenChanged(dir);
  ASSERT_NE(a, nullptr);
  DatabaseHeader* h = Data(a)->pHeader;
  // A reference into the live image, so the assignments below change the database itself. It must
  // not be used after a remapping.
  uint32_t& count = RecordsInCluster(ClusterAt(h, 3));
  const uint32_t kept = count;
  count = h->RecordsPerCluster + 1;
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, dir + "db"), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines(Text("velk\tSave: Cluster 3 contain %u records? (RecordsPerCluster=%u)",
                            h->RecordsPerCluster + 1, h->RecordsPerCluster),
                       300),
            1);
  // Puts the true count back so that the image is consistent again before the fixture is torn
  // down.
  count = kept;
  ExpectPreviousFileKept(dir);
}

// ---- Load ------------------------------------------------------------------

using LoadTest = PersistTest;

TEST_F(LoadTest, BadFiles) {
  // The header a new database of this shape gets. The cases take their limits from it, so they
  // hold for whatever page size the system has.
  DatabaseHeader g;
  ASSERT_TRUE(MakeFreshHeader(&g, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), kType, 8, kDataSize,
                              0x8000));
  ASSERT_EQ(g.ClusterCount, 8u);
  const uint32_t full = g.RecordsPerCluster;
  // 80 + 32 + 1000 = 1112 bytes, checked for each saved file so that the offsets used by the cases
  // are known to fit.
  const size_t file_size = 80 + 8 * 4 + 8 * kPerCluster * kStored;
  using Image = std::function<void(DatabaseHeader*)>;
  using File = std::function<void(Bytes&, const FileLayout&)>;
  auto header = [](const std::string& field) {
    return "velk\tLoad: Inconsistent DB file header: " + field;
  };
  // The image helpers spoil the database before it is saved, so CheckSum and scrambling cover the
  // wrong order as well. Load then has to find it from the keys, as the digest agrees.
  auto swap_records = [](uint32_t c, uint32_t j) {
    return [c, j](DatabaseHeader* h) {
      uint8_t* a = RecordAt(h, ClusterAt(h, c), j);
      uint8_t* b = RecordAt(h, ClusterAt(h, c), j + 1);
      std::swap_ranges(a, a + h->RecordSize, b);
    };
  };
  auto set_key = [](uint32_t c, uint32_t j, uint64_t key) {
    return [c, j, key](DatabaseHeader* h) { StoreKey(RecordAt(h, ClusterAt(h, c), j), key); };
  };
  auto set = [](size_t at, uint32_t v) {
    return [at, v](Bytes& f, const FileLayout&) { Set32(f, at, v); };
  };
  // A format for Text, filled in by each case. The record named is the later one of a pair, whose
  // key is not greater than the one before it: after swapping records 1 and 2 that is KeyAt(2, 1),
  // now at index 2.
  const std::string out_of_order =
      "velk\tLoad: Inconsistent DB file: record %016llX of cluster %u out of order";
  const std::string mismatch = "velk\tLoad: CheckSum not match was ";
  const std::string create_failed = "velk\tLoad: CreateMappedFile failed with error=0x80000040";
  constexpr uint32_t kCS = DBF_CHECKSUM | DBF_SCRAMBLE;
  struct Case {
    const char* what;
    uint32_t flags;     // of the saved file
    Image spoil_image;  // before it is saved
    // Applied to the bytes as saved, still scrambled if the flags say so, with offsets taken from
    // a plain copy.
    File spoil_file;
    tERROR result;
    std::string trace;  // at level 300
    bool kept;          // the object keeps the new image
  } cases[] = {
      {"a header only", 0, nullptr, [](Bytes& f, const FileLayout&) { f.resize(80); },
       errGENERIC_FAILURE, "velk\tLoad: Inconsistent DB file at 0, 0 < 4", false},
      {"one byte over DatabaseSize", 0, nullptr,
       [&](Bytes& f, const FileLayout&) { f.resize(g.DatabaseSize + 1); }, errGENERIC_FAILURE,
       Text("velk\tLoad: Inconsistent file - disk size greater than full size, %u > %u",
            g.DatabaseSize + 1, g.DatabaseSize),
       false},
      {"bytes after the last cluster up to DatabaseSize", kCS, nullptr,
       [&](Bytes& f, const FileLayout&) { f.resize(g.DatabaseSize, 0xEE); }, 0, "", true},
      {"the last record cut short", 0, nullptr, [](Bytes& f, const FileLayout&) { f.pop_back(); },
       errGENERIC_FAILURE,
       Text("velk\tLoad: Inconsistent DB file at 7:%u, %u < %u", kPerCluster - 1, kStored - 1,
            kStored),
       false},
      {"another signature", 0, nullptr, [](Bytes& f, const FileLayout&) { f[3] = 'X'; },
       errBAD_SIGNATURE, "velk\tLoad: File signature not recognized. Wrong file name?", false},
      {"another version", 0, nullptr, set(kVersionAt, 0x00010001), errVERSION_NOT_SUPPORTED,
       "velk\tLoad: Database version is not supported.", false},
      {"RecordIDSize 16", 0, nullptr,
       [&](Bytes& f, const FileLayout&) {
         // All three fields are changed together: 16 + 13 + 8 = 37 bytes, and as many of those as
         // fit in a cluster. The header agrees with itself, so it is refused when the mapping is
         // created and not by the header checks.
         Set32(f, kIdSizeAt, 16);
         Set32(f, kRecordSizeAt, 16 + kDataSize + 8);
         Set32(f, kPerClusterAt, (g.ClusterSize - 4) / (16 + kDataSize + 8));
       },
       errGENERIC_FAILURE, create_failed, false},
      {"a Data byte under a checksum", DBF_CHECKSUM, nullptr,
       [](Bytes& f, const FileLayout& l) { f[l.record_at[3][2] + 8] ^= 1; }, errGENERIC_FAILURE,
       mismatch, true},
      {"a LastAccessDay byte under a checksum", DBF_CHECKSUM, nullptr,
       [](Bytes& f, const FileLayout& l) { f[l.record_at[6][4] + 8 + kDataSize] ^= 0x80; },
       errGENERIC_FAILURE, mismatch, true},
      {"another Clients under a checksum", kCS, nullptr, set(kClientsAt, 7), 0, "", true},
      {"a CheckSum that is not used", 0, nullptr, set(kCheckSumAt, 0x12345678), 0, "", true},
      {"ClusterBits 32", 0, nullptr, set(kBitsAt, 32), errGENERIC_FAILURE, header("ClusterBits 32"),
       false},
      {"ClusterCount not 2^ClusterBits", 0, nullptr, set(kCountAt, 4), errGENERIC_FAILURE,
       header("ClusterCount 4"), false},
      {"another ClusterMask", 0, nullptr, set(kMaskAt, 0xC0000000u), errGENERIC_FAILURE,
       header("ClusterMask"), false},
      {"ClustersOffset inside the header page", 0, nullptr, set(kOffsetAt, 80), errGENERIC_FAILURE,
       header("ClustersOffset 80"), false},
      {"DatabaseSize a cluster short", 0, nullptr, set(kSizeAt, g.DatabaseSize - g.ClusterSize),
       errGENERIC_FAILURE, header("DatabaseSize"), false},
      {"DatabaseSize not whole clusters", 0, nullptr, set(kSizeAt, g.DatabaseSize + 4),
       errGENERIC_FAILURE, header("DatabaseSize"), false},
      {"RecordSize that wraps", 0, nullptr,
       [](Bytes& f, const FileLayout&) {
         // In 32 bits the sum does equal the RecordSize stored, so comparing the two in that width
         // would accept this header.
         Set32(f, kDataSizeAt, 0xFFFFFFF8u);
         Set32(f, kRecordSizeAt, 8);  // 8 + 0xFFFFFFF8 + 8, modulo 2^32
       },
       errGENERIC_FAILURE, header("RecordSize 8"), false},
      {"RecordSize one more", 0, nullptr, set(kRecordSizeAt, 8 + kDataSize + 9), errGENERIC_FAILURE,
       header("RecordSize"), false},
      {"RecordsPerCluster beyond the cluster", 0, nullptr, set(kPerClusterAt, full + 1),
       errGENERIC_FAILURE, header("RecordsPerCluster"), false},
      {"ClusterSize below a count word", 0, nullptr, set(kClusterSizeAt, 2), errGENERIC_FAILURE,
       header("ClusterSize 2"), false},
      {"ClusterSize not whole words", 0, nullptr,
       [&](Bytes& f, const FileLayout&) {
         // With clusters of 4096 bytes this gives 4097, a DatabaseSize of 9 * 4097 = 36873 and
         // 4093 / 29 = 141 records. The other fields fit that size, leaving the whole-word rule as
         // the one broken.
         const uint32_t size = g.ClusterSize + 1;  // all else as it would be for it
         Set32(f, kClusterSizeAt, size);
         Set32(f, kOffsetAt, size);
         Set32(f, kSizeAt, size + 8 * size);
         Set32(f, kPerClusterAt, (size - 4) / (8 + kDataSize + 8));
       },
       errGENERIC_FAILURE, header(Text("ClusterSize %u", g.ClusterSize + 1)), false},
      {"DatabaseSize beyond the region", 0, nullptr, set(kSizeAt, g.ClustersOffset + 0x200000),
       errGENERIC_FAILURE, create_failed, false},
      {"a count over the capacity", 0, nullptr,
       [&](Bytes& f, const FileLayout& l) { Set32(f, l.count_at[2], full + 1); },
       errGENERIC_FAILURE,
       Text("velk\tLoad: Inconsistent DB file: cluster 2 holds %u records, more than %u", full + 1,
            full),
       false},
      {"a scrambled count over the capacity", kCS, nullptr,
       [&](Bytes& f, const FileLayout& l) {
         // The first count word is the first block, so its key is the first word of CheckSum. XOR
         // with that word makes it decode to full + 1.
         Set32(f, l.count_at[0], (full + 1) ^ Get32(f, kCheckSumAt));
       },
       errGENERIC_FAILURE,
       Text("velk\tLoad: Inconsistent DB file: cluster 0 holds %u records, more than %u", full + 1,
            full),
       false},
      {"two records out of order", 0, swap_records(2, 1), nullptr, errGENERIC_FAILURE,
       Text(out_of_order.c_str(), static_cast<unsigned long long>(KeyAt(2, 1)), 2u), false},
      {"two scrambled records out of order", kCS, swap_records(6, 3), nullptr, errGENERIC_FAILURE,
       Text(out_of_order.c_str(), static_cast<unsigned long long>(KeyAt(6, 3)), 6u), false},
      {"a key twice", kCS, set_key(4, 2, KeyAt(4, 1)), nullptr, errGENERIC_FAILURE,
       Text(out_of_order.c_str(), static_cast<unsigned long long>(KeyAt(4, 1)), 4u), false},
      {"a key in the wrong cluster", kCS, set_key(2, kPerCluster - 1, KeyAt(3, 0)), nullptr,
       errGENERIC_FAILURE,
       Text("velk\tLoad: Inconsistent DB file: record %016llX in cluster 2 belongs in 3",
            static_cast<unsigned long long>(KeyAt(3, 0))),
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case has a path of its own, so no image or file of an earlier case can take part.
    const std::string path = DbPath("case" + std::to_string(index++));
    hOBJECT saver = NewDatabase(path);
    ASSERT_NE(saver, nullptr);
    Populate(saver);
    if (c.spoil_image) c.spoil_image(Data(saver)->pHeader);
    ASSERT_EQ(SaveWith(saver, c.flags, path), 0) << c.what;
    CloseMappedFile(saver);  // the file is all that is left of the database
    Bytes f = ReadFileBytes(path);
    ASSERT_EQ(f.size(), file_size) << c.what;
    // Scrambling changes blocks in place and moves nothing, so offsets found in the plain copy
    // hold for f, which itself stays scrambled.
    const FileLayout l = LayoutOf((c.flags & DBF_SCRAMBLE) != 0 ? Descramble(f) : f);
    if (c.spoil_file) c.spoil_file(f, l);
    ASSERT_TRUE(WriteFileBytes(path, f));

    hOBJECT obj = MakeObject();
    ASSERT_NE(obj, nullptr);
    ClearLines();
    EXPECT_EQ(Load(obj, path.c_str()), c.result) << c.what;
    // An empty trace means silence: no line of this module may appear at level 300, whereas
    // otherwise the expected line must appear exactly once.
    if (c.trace.empty())
      EXPECT_EQ(CountLines("velk\t", 300), 0) << c.what;
    else
      EXPECT_EQ(CountLines(c.trace, 300), 1) << c.what << ": " << c.trace;
    // The name is taken over even when the file is refused.
    EXPECT_STREQ(Data(obj)->FileName, path.c_str()) << c.what;
    DatabaseHeader* h = Data(obj)->pHeader;
    // Most refusals leave no image at all. A checksum mismatch is the exception: the result is an
    // error, but the records are loaded and the object keeps them.
    if (!c.kept) {
      EXPECT_EQ(h, nullptr) << c.what;
      EXPECT_EQ(Data(obj)->MappedSize, 0u) << c.what;
      hOBJECT probe = MakeObject(path);  // nothing of the refused file is left to join
      EXPECT_LT(OpenMappedFile(probe), 0) << c.what;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.what;
    // The number of clients attached now and not the one in the file, as the case that writes 7
    // there shows.
    EXPECT_EQ(h->Clients, 1u) << c.what;
    EXPECT_EQ(VerifyImage(h, Data(obj)->MappedSize), "") << c.what;
    EXPECT_EQ(CountRecords(obj), static_cast<int>(8 * kPerCluster)) << c.what;
    if (c.result < 0) {  // the image keeps the digest of what it holds
      EXPECT_NE(Bytes(h->CheckSum, h->CheckSum + 16),
                Bytes(f.begin() + kCheckSumAt, f.begin() + kCheckSumAt + 16))
          << c.what;
    }
    // Lets go of the image so that none is still mapped when the next case begins.
    CloseMappedFile(obj);
  }
}

// Load gives up the old image and takes the new name before it opens the file, so a failure at
// that point does not bring the old database back. Error 0x02 is ENOENT.
TEST_F(LoadTest, AMissingFileLeavesTheObjectWithoutAnImage) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Put(a, 1, 20000);
  const std::string missing = DbPath("missing");
  EXPECT_EQ(Load(a, missing.c_str()), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tLoad: CreateFile failed with error=0x00000002", 300), 1);
  EXPECT_EQ(Data(a)->pHeader, nullptr);
  EXPECT_STREQ(Data(a)->FileName, missing.c_str());
  hOBJECT probe = MakeObject(DbPath());  // the previous image ended with its last client
  EXPECT_LT(OpenMappedFile(probe), 0);
}

TEST_F(LoadTest, PathsOfUpTo519Characters) {
  std::string dir = tmpdir();
  // Components stay at 200 characters or fewer because file systems commonly limit a name to 255
  // bytes. From a tmpdir of 20 characters the directory grows to 221 and then to 420, leaving 99
  // for the file name.
  while (dir.size() < 519 - 100) {
    dir += std::string(std::min<size_t>(200, 519 - 100 - dir.size()), 'd') + "/";
    std::filesystem::create_directory(dir);
  }
  const std::string longest = dir + std::string(519 - dir.size(), 'f');
  ASSERT_EQ(longest.size(), 519u);
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Put(a, 1, 20000);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM, longest), 0);
  CloseMappedFile(a);

  EXPECT_EQ(Load(a, longest.c_str()), 0);
  EXPECT_EQ(CountRecords(a), 1);
  EXPECT_STREQ(Data(a)->FileName, longest.c_str());
  // Its own FileName as the path, as the property passes it.
  EXPECT_EQ(Load(a, Data(a)->FileName), 0);
  EXPECT_EQ(CountRecords(a), 1);
  EXPECT_STREQ(Data(a)->FileName, longest.c_str());

  ClearLines();
  // One character more, 520 in all, is the shortest path that has to be refused.
  const std::string too_long = longest + "f";
  EXPECT_EQ(Load(a, too_long.c_str()), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tLoad: filename is too long", 300), 1);
  EXPECT_STREQ(Data(a)->FileName, longest.c_str());
  EXPECT_EQ(CountRecords(a), 1);  // refused before it left its image
}

TEST_F(LoadTest, ADatabaseAnotherProcessHoldsIsJoinedWithoutReadingTheFile) {
  const std::string path = DbPath("no-such-file");
  // The child creates the database and never saves it, so no file exists at this path and a Load
  // that succeeds can only have joined the image. It has to keep its client attached until told to
  // go on, or the image would end before the parent arrives.
  Child holder([&](const Child::Link& link) {
    hOBJECT b = MakeObject(path);
    if (b == nullptr || InitNew(b, kType, 8, kDataSize, 0x8000) != 0) return 1;
    if (UpdateRecord(b, Key(42).data(), DataFor(42).data()) != 0) return 2;
    link.Signal();
    link.Await();
    CloseMappedFile(b);
    return 0;
  });
  // Waits for the child's signal; before that the image might not exist yet or might lack record
  // 42.
  ASSERT_EQ(holder.link().Await(), 1);
  hOBJECT a = MakeObject();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Load(a, path.c_str()), 0);
  EXPECT_EQ(CountLines("velk\tLoad: connected to existing MMF, clients: 2", 500), 1);
  EXPECT_EQ(CountLines("velk\tLoad: CreateFile"), 0);
  EXPECT_EQ(GetRecord(a, Key(42).data(), nullptr), 0);
  CloseMappedFile(a);
  // The child is blocked in Await until this signal, so it has to come before Wait, or both
  // processes would wait for each other.
  holder.link().Signal();
  EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
}  // namespace velk
