/*
 * Checks Save and Load end to end: the tests fill a database through the record calls, save it
 * under various flags, then compare the file's bytes, the shared image and the directory with what
 * they should hold. The round trips reload a file in another process, the SaveTest cases examine
 * the layout, digest, file mode and batching of what was written, and the FailedSaveTest cases
 * make a Save stop at a chosen point and check that the previous file is intact. Save alters the
 * image as well as the file (FileFlags, CheckSum, HitCounts), so expected values are taken either
 * before or after it on purpose, and moving those reads changes what is tested.
 */
#include <dirent.h>

#include "persist/persist_test_fixture.h"
#include "store/bookkeeping.h"

namespace velk::persist_test {
namespace {

// ---- round trips ------------------------------------------------------------

class PersistRoundTrip : public PersistTest, public ::testing::WithParamInterface<uint32_t> {};

// Saves, lets go of the image, loads the file in a child process and compares there-and-back bytes
// in the parent. The generator is seeded with flags + 1, so each flag combination gets its own
// repeatable set of keys.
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
    // A key that falls in cluster 5 is dropped before it is stored, so it doesn't count towards
    // the 300. Day and read pattern follow the size after the push: the first key gets day 19001,
    // the 37th gets 19000 again, and the 3rd, 6th and so on are read once.
    if (ClusterIndexOf(Data(a)->pHeader, k) == 5) continue;
    keys.push_back(k);
    Put(a, k, 19000 + static_cast<uint32_t>(keys.size() % 37));
    if (keys.size() % 3 == 0) GetRecord(a, Key(k).data(), nullptr);
  }
  // Deletes indexes 0, 7, ... 294, which is 43 of the 300 keys, and leaves 257 live records.
  for (size_t i = 0; i < keys.size(); i += 7) ASSERT_EQ(DeleteRecord(a, Key(keys[i]).data()), 0);

  ASSERT_EQ(SaveWith(a, flags, path), 0);
  DatabaseHeader* h = Data(a)->pHeader;
  // Taken after the Save, since Save stores FileFlags and CheckSum in the image and resets the
  // HitCounts; a copy from before would not match what the file holds.
  const Bytes header(reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + 80);
  const Bytes records = RecordsOf(h);
  ASSERT_EQ(h->FileFlags, flags);
  // Must come before the child's Load. With the image still held, Load could join it instead of
  // reading the file, which the child's check for the "connected to existing MMF" line would
  // report as 12.
  CloseMappedFile(a);  // no client holds the database any more

  const std::string dump = tmpdir() + "loaded";
  // The child tells its result by its return value: 0 when it is done, 10 to 14 for the step that
  // failed. The loaded bytes travel through the dump file, so that the comparison and its messages
  // happen in the parent.
  ASSERT_EQ(RunInChild([&] {
              hOBJECT b = MakeObject();
              if (b == nullptr) return 10;
              if (Load(b, path.c_str()) != 0) return 11;
              if (CountLines("velk\tLoad: connected to existing MMF") != 0) return 12;
              DatabaseHeader* loaded = Data(b)->pHeader;
              if (!testing::ImageProblem(loaded, Data(b)->MappedSize).empty()) return 13;
              // The dump is laid out as the 80 header bytes followed by the records, the split at
              // which the parent cuts it again below.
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
  ASSERT_GE(loaded.size(), 80u);
  // The same header (the checksum recomputed to the value stored), every
  // count, and every record in its place with its data, its day and
  // HitCount 0.
  EXPECT_TRUE(SameBytes(Bytes(loaded.begin(), loaded.begin() + 80), header));
  EXPECT_TRUE(SameBytes(Bytes(loaded.begin() + 80, loaded.end()), records));
}

// The flag value itself is the index, so the table relies on the suite's values being 0 to 3 in
// this order. A further flag added to the suite needs a name at its own index, or the lookup runs
// past the table.
std::string FlagsName(const ::testing::TestParamInfo<uint32_t>& info) {
  static const char* const kNames[] = {"Plain", "Checksum", "Scramble", "ChecksumScramble"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Flags, PersistRoundTrip,
                         ::testing::Values(0u, DBF_CHECKSUM, DBF_SCRAMBLE,
                                           DBF_CHECKSUM | DBF_SCRAMBLE),
                         FlagsName);

// ---- the file Save writes ------------------------------------------------------

using SaveTest = PersistTest;

// An empty cluster is stored as its 4-byte count word with no records, so 8 clusters give 80 + 4 *
// 8 = 112 bytes under each flag combination.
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
    // Holds because Save sets FileFlags and CheckSum in the image first and then writes the header
    // from that same image, after the clusters.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 80), Bytes(image, image + 80)) << flags;
  }
}

// Each round first saves with DBF_CHECKSUM to put a digest in the image. The second Save then has
// something to clear; starting from an image whose CheckSum was never set, the test would pass
// even if Save left the field alone.
TEST_F(SaveTest, WithoutDbfChecksumTheCheckSumIsZeroInFileAndImage) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  const Bytes zero(16, 0);
  for (uint32_t flags : {0u, DBF_SCRAMBLE}) {
    ASSERT_EQ(SaveWith(a, DBF_CHECKSUM, DbPath("out")), 0);
    ASSERT_NE(Bytes(Data(a)->pHeader->CheckSum, Data(a)->pHeader->CheckSum + 16), zero);
    ASSERT_EQ(SaveWith(a, flags, DbPath("out")), 0) << flags;
    const Bytes f = ReadFileBytes(DbPath("out"));
    ASSERT_GE(f.size(), 80u);
    EXPECT_EQ(Bytes(f.begin() + kCheckSumAt, f.begin() + kCheckSumAt + 16), zero) << flags;
    EXPECT_EQ(Bytes(Data(a)->pHeader->CheckSum, Data(a)->pHeader->CheckSum + 16), zero) << flags;
  }
}

// Rebuilds the hashed input from the file alone and runs it through MD5 in a single Update. Save
// with DBF_CHECKSUM but no scrambling hashes record by record while it packs, so this also shows
// that the piecewise digest equals the digest of the whole.
TEST_F(SaveTest, TheCheckSumIsTheDigestOfTheHeaderPageAndTheStoredRecords) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | 0x40, DbPath()), 0);  // other bits are carried and hashed
  const Bytes f = ReadFileBytes(DbPath());
  const DatabaseHeader h = HeaderOf(f);
  // The file carries the live client count, 1 here, while the digest treats it as 0. The count
  // being nonzero is what gives the Set32 on kClientsAt below something to do.
  ASSERT_EQ(h.Clients, 1u);
  ASSERT_EQ(h.FileFlags, DBF_CHECKSUM | 0x40);

  // The hashed header part is ClustersOffset bytes long, not 80: the header's 80 bytes, then zeros
  // up to where the clusters begin in the image. CheckSum and Clients are blanked within it, since
  // the digest can't cover itself and the client count is not part of the saved content.
  Bytes hashed(h.ClustersOffset, 0);
  std::copy(f.begin(), f.begin() + 80, hashed.begin());
  std::fill(hashed.begin() + kCheckSumAt, hashed.begin() + kCheckSumAt + 16, 0);
  Set32(hashed, kClientsAt, 0);
  // The records follow in file order, cluster by cluster, without the count words. The size check
  // below would catch a count word that slipped in: 4 bytes for each of the 8 clusters.
  const FileLayout l = LayoutOf(f);
  for (const auto& cluster : l.record_at)
    for (size_t at : cluster) hashed.insert(hashed.end(), f.begin() + at, f.begin() + at + kStored);
  ASSERT_EQ(hashed.size(), h.ClustersOffset + 8 * kPerCluster * kStored);

  uint8_t context[kMd5ContextBuffer];
  uint8_t digest[16];
  uint32_t length = 16;
  ASSERT_EQ(hash_api_md5.Init(nullptr, context, sizeof context, 16, 0), 1u);
  ASSERT_EQ(hash_api_md5.Update(context, hashed.data(), static_cast<int32_t>(hashed.size())), 1u);
  ASSERT_EQ(hash_api_md5.Finalize(context, &length, digest), 1u);
  EXPECT_EQ(Bytes(f.begin() + kCheckSumAt, f.begin() + kCheckSumAt + 16),
            Bytes(digest, digest + 16));
}

// Saves the same image twice and compares the two files whole. Nothing changes the records in
// between, so a difference can come from the flags alone.
TEST_F(SaveTest, ScramblingWithoutAChecksumChangesOnlyFileFlags) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  ASSERT_EQ(SaveWith(a, 0, DbPath("plain")), 0);
  ASSERT_EQ(SaveWith(a, DBF_SCRAMBLE, DbPath("scrambled")), 0);
  const Bytes plain = ReadFileBytes(DbPath("plain"));
  Bytes scrambled = ReadFileBytes(DbPath("scrambled"));
  ASSERT_EQ(plain.size(), 80u + 8 * 4 + 8 * kPerCluster * kStored);
  ASSERT_EQ(scrambled.size(), plain.size());
  EXPECT_EQ(Get32(plain, kFlagsAt), 0u);
  EXPECT_EQ(Get32(scrambled, kFlagsAt), DBF_SCRAMBLE);
  // Puts the one field that is meant to differ back to the plain file's value, so that a single
  // comparison covers all the other bytes, header included.
  Set32(scrambled, kFlagsAt, 0);
  EXPECT_TRUE(SameBytes(scrambled, plain));
}

// Compares the files from byte 80 on. Their headers differ by design: FileFlags is part of the
// hashed header, so the two Saves also produce different CheckSums.
TEST_F(SaveTest, AScrambledFileIsThePlainOneUnderTheChainFromItsCheckSum) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM, DbPath("plain")), 0);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, DbPath("scrambled")), 0);
  const Bytes plain = ReadFileBytes(DbPath("plain"));
  const Bytes scrambled = ReadFileBytes(DbPath("scrambled"));
  ASSERT_EQ(scrambled.size(), plain.size());
  ASSERT_NE(Get32(scrambled, kCheckSumAt), 0u);
  EXPECT_FALSE(SameBytes(Bytes(scrambled.begin() + 80, scrambled.end()),
                         Bytes(plain.begin() + 80, plain.end())));
  // Descramble needs the whole file and not just the clusters, because the chain starts from the
  // CheckSum in the header.
  const Bytes restored = Descramble(scrambled);
  EXPECT_TRUE(SameBytes(Bytes(restored.begin() + 80, restored.end()),
                        Bytes(plain.begin() + 80, plain.end())));
  // The stored count words were scrambled only while they were written.
  for (uint32_t c = 0; c < 8; ++c)
    EXPECT_EQ(RecordsInCluster(ClusterAt(Data(a)->pHeader, c)), kPerCluster);
}

// Both objects share one image: records are put and read through b, the Save runs through a, and
// the result is read through b's own view.
TEST_F(SaveTest, EveryClientSeesHitCountsResetAndTheFlagsStored) {
  hOBJECT a = NewDatabase(DbPath());
  hOBJECT b = NewDatabase(DbPath());  // joins
  ASSERT_NE(b, nullptr);
  Populate(b);
  DatabaseHeader* hb = Data(b)->pHeader;
  // Makes sure there is a HitCount to reset, or the zeros found after the Save would prove
  // nothing.
  ASSERT_EQ(GetHitCount(hb, RecordAt(hb, ClusterAt(hb, 3), 4)), 5u);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, DbPath("out")), 0);
  int records = 0;
  for (uint32_t c = 0; c < hb->ClusterCount; ++c)
    for (uint32_t j = 0; j < RecordsInCluster(ClusterAt(hb, c)); ++j, ++records)
      EXPECT_EQ(GetHitCount(hb, RecordAt(hb, ClusterAt(hb, c), j)), 0u) << c << ":" << j;
  // 8 clusters of kPerCluster records, 8 * 5 = 40. Without this the loop above could pass by
  // visiting no record.
  EXPECT_EQ(records, 40);
  EXPECT_EQ(hb->FileFlags, DBF_CHECKSUM | DBF_SCRAMBLE);
  EXPECT_EQ(hb->Clients, 2u);
}

// A new file is owner-only; an existing one keeps its permission bits, and
// one whose owner may not write it is refused and left as it is, for root
// too. Only a regular file is replaced. The path is not remembered.
TEST_F(SaveTest, TheFileKeepsItsModeAndOnlyAWritableRegularFileIsReplaced) {
  // One row per kind of thing found at the path. A row with a nonzero mode expects a successful
  // Save and leaves error at 0; a row with mode 0 expects a refusal with that errno. The 10 bytes
  // of 'x' written by the file rows let a refused file be recognised as untouched.
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;  // what is at the path before
    mode_t mode;                                   // after a Save; 0: refused
    uint32_t error;                                // the refusal's
  } cases[] = {
      {"no file", [](const std::string&) { return true; }, 0600, 0},
      {"a file of mode 0640",
       [](const std::string& p) {
         return WriteFileBytes(p, Bytes(10, 'x')) && chmod(p.c_str(), 0640) == 0;
       },
       0640, 0},
      {"a file of mode 0666",
       [](const std::string& p) {
         return WriteFileBytes(p, Bytes(10, 'x')) && chmod(p.c_str(), 0666) == 0;
       },
       0666, 0},
      {"a file its owner may write but not read",
       [](const std::string& p) {
         // Mode 0200 shows that Save needs no read permission on the file it replaces.
         return WriteFileBytes(p, Bytes(10, 'x')) && chmod(p.c_str(), 0200) == 0;
       },
       0200, 0},
      {"a read-only file",
       [](const std::string& p) {
         return WriteFileBytes(p, Bytes(10, 'x')) && chmod(p.c_str(), 0444) == 0;
       },
       0, EACCES},
      {"a file only others may write",
       [](const std::string& p) {
         // In 0466 the write bits belong to group and others; the owner's digit is 4, read alone.
         // The owner's bit decides, so this is refused like 0444.
         return WriteFileBytes(p, Bytes(10, 'x')) && chmod(p.c_str(), 0466) == 0;
       },
       0, EACCES},
      {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, 0, EISDIR},
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, 0, EINVAL},
  };
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The index gives each row a path of its own, so that what one row leaves behind can't be what
    // the next row finds.
    const std::string target = tmpdir() + "target" + std::to_string(index++);
    ASSERT_TRUE(c.make(target));
    struct stat before;
    const bool existed = lstat(target.c_str(), &before) == 0;
    ClearLines();
    // With the umask cleared, the 0600 of a new file must come from Save itself, and 0666 can't be
    // cut down unnoticed. The old mask is put back straight after the Save, before an assertion
    // can leave the test.
    const mode_t old_mask = umask(0);
    const tERROR saved = SaveWith(a, 0, target);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    if (c.mode != 0) {
      ASSERT_EQ(saved, 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(static_cast<size_t>(st.st_size), 80u + 8 * 4 + 8 * kPerCluster * kStored);
    } else {
      EXPECT_EQ(saved, errGENERIC_FAILURE);
      EXPECT_EQ(CountLines(Text("velk\tSave: CreateFile failed with error=0x%08X", c.error), 300),
                1);
      const char* name = c.error == EACCES ? "EACCES" : c.error == EISDIR ? "EISDIR" : "EINVAL";
      EXPECT_EQ(CountLines(Text("velk\tSave: cannot replace %s: %s", target.c_str(), name), 300),
                1);
      // Beside them, the check that refused, with the path and errno.
      EXPECT_EQ(
          CountLines(Text(" check failed for %s: %s (%d)", target.c_str(), name, c.error), 300), 1);
      ASSERT_TRUE(existed);
      EXPECT_EQ(st.st_mode, before.st_mode);
      // An unchanged inode shows that the object itself is still there. Equal contents would not
      // tell it from a copy renamed into its place.
      EXPECT_EQ(st.st_ino, before.st_ino);
      if (S_ISREG(st.st_mode)) {
        // Opens up the mode so the contents can be read; it comes after the mode was compared, so
        // it can't hide a change of permissions.
        chmod(target.c_str(), 0600);
        EXPECT_EQ(ReadFileBytes(target), Bytes(10, 'x'));
      }
    }
  }
  EXPECT_STREQ(Data(a)->FileName, DbPath().c_str());
  std::set<std::string> left;  // no temporary file left
  for (const std::string& name : DirEntries(tmpdir()))
    if (name.find(".velktmp") != std::string::npos) left.insert(name);
  EXPECT_EQ(left, std::set<std::string>{});
}

// The real file sits in a directory of its own, so the listing at the end shows both that the
// rename landed on the link's target and that no temporary file stayed beside it.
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
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileBytes(real).size(), 80u + 8 * 4 + 8 * kPerCluster * kStored);
  EXPECT_EQ(DirEntries(tmpdir() + "real"), std::set<std::string>{"db"});
}

// a still maps the one-cluster image while b grows it. SaveBody refuses when the header claims
// more clusters than the view holds, so the view has to be renewed before SaveBody makes that
// check.
TEST_F(SaveTest, AfterAnotherClientGrewTheImageEveryClusterIsWritten) {
  const std::string path = DbPath();
  hOBJECT a = NewDatabase(path, 0x1000);
  hOBJECT b = NewDatabase(path, 0x1000);  // joins
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Data(a)->pHeader->ClusterCount, 1u);
  const uint32_t per_cluster = Data(a)->pHeader->RecordsPerCluster;
  std::mt19937_64 rng(7);
  // Three clusters' worth of records can't fit in one or two clusters, which forces the image to
  // grow to the 4 or more clusters asserted below.
  const uint32_t n = 3 * per_cluster;
  for (uint32_t i = 0; i < n; ++i) Put(b, rng(), 20000);
  const uint32_t clusters = Data(b)->pHeader->ClusterCount;
  ASSERT_GE(clusters, 4u);
  ASSERT_EQ(CountRecords(b), static_cast<int>(n));
  // The precondition of the test: a's view is now shorter than the image. If the two sizes were
  // equal, the Save would have no stale view to deal with.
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
  // The layout read from the count words ends exactly at the end of the file, so nothing trails
  // the last record.
  EXPECT_EQ(l.end, f.size());
}

// The object gets a name but no image. The Save has to be refused before it opens anything at the
// target, which therefore keeps its bytes and gains no temporary neighbour.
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
  // A soft limit on the size of the files this process writes, and SIGXFSZ
  // ignored, while it stands (in this process: an object belongs to the
  // process that attached it, so a child could not Save it).
  class FileSizeLimit {
   public:
    // SIGXFSZ is ignored first, because its default action ends the process; ignored, an oversized
    // write fails with EFBIG instead. The hard limit is passed through unchanged, since an
    // unprivileged process may raise its soft limit back up to it but could not restore a lowered
    // hard one.
    explicit FileSizeLimit(rlim_t bytes) {
      saved_handler_ = signal(SIGXFSZ, SIG_IGN);
      if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
      const struct rlimit limit = {bytes, saved_.rlim_max};
      set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // The limit is lifted before the signal handler returns, so no write can meet the limit with
    // the default action in force. The limit is restored just if it was set; the handler was
    // replaced either way.
    ~FileSizeLimit() {
      if (set_) setrlimit(RLIMIT_FSIZE, &saved_);
      signal(SIGXFSZ, saved_handler_);
    }
    // A copy would restore the limit and the handler a second time, possibly in the middle of
    // another object's scope.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // The constructor can't report failure itself, so a test must assert this before it relies on
    // the limit.
    bool set() const { return set_; }

   private:
    struct rlimit saved_ {};
    sighandler_t saved_handler_ = SIG_DFL;
    bool set_ = false;
  };

  // Expects `dir` to end in '/', as "db" is appended to it directly. The record put after the Save
  // matters: the next file would differ from previous_, so a Save that replaced the file in spite
  // of its failure would be noticed. Returns null when the database can't be made, which callers
  // must check.
  hOBJECT SavedThenChanged(const std::string& dir) {
    std::filesystem::create_directory(dir);
    hOBJECT a = NewDatabase(DbPath());
    if (a == nullptr) return nullptr;
    Populate(a);
    EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, dir + "db"), 0);
    previous_ = ReadFileBytes(dir + "db");
    EXPECT_FALSE(previous_.empty());
    Put(a, KeyAt(0, 9), 1);
    return a;
  }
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
  // Mode 0500 lets the directory be listed but not written, so the replacement can't be created
  // there; 0x0000000D is 13, EACCES.
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  ClearLines();
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, dir + "db"), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tSave: CreateFile failed with error=0x0000000D", 300), 1);
  // Write permission is given back before the checks, so the directory can be emptied again later.
  chmod(dir.c_str(), 0700);
  ExpectPreviousFileKept(dir);
}

// A Save whose file cannot be made has changed nothing of the image: not a
// HitCount, nor FileFlags or CheckSum, however far it packed before.
TEST_F(FailedSaveTest, AReplacementThatCannotBeMadeLeavesTheImageAsItWas) {
  hOBJECT a = NewDatabase(DbPath());
  ASSERT_NE(a, nullptr);
  Populate(a);  // some records read more than once: HitCounts above 1
  const DatabaseHeader* h = Data(a)->pHeader;
  const auto* image = reinterpret_cast<const uint8_t*>(h);
  // The whole image is copied, not just the header. The same copy serves all three flag values, so
  // a change made by an earlier round would show in the later ones too.
  const Bytes before(image, image + h->DatabaseSize);
  for (const uint32_t flags : {0u, DBF_CHECKSUM, DBF_CHECKSUM | DBF_SCRAMBLE}) {
    ClearLines();
    // The directory "missing" does not exist, so creating the replacement fails with 2, ENOENT.
    // SaveBody reaches that step before it sets FileFlags, clears CheckSum or resets a HitCount.
    EXPECT_EQ(SaveWith(a, flags, tmpdir() + "missing/db"), errGENERIC_FAILURE) << flags;
    EXPECT_EQ(CountLines("velk\tSave: CreateFile failed with error=0x00000002", 300), 1) << flags;
    EXPECT_TRUE(SameBytes(Bytes(image, image + h->DatabaseSize), before)) << flags;
  }
}

TEST_F(FailedSaveTest, AnotherUsersLinkInASharedDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string dir = tmpdir() + "shared/";
  hOBJECT a = SavedThenChanged(dir);
  ASSERT_NE(a, nullptr);
  // 01777 is the mode of a shared temporary directory: anyone may add entries, and the sticky bit
  // limits who may remove them.
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  const std::string precious = tmpdir() + "precious.txt";
  ASSERT_TRUE(WriteFileBytes(precious, Bytes{'m', 'i', 'n', 'e'}));
  const std::string trap = dir + "planted";
  ASSERT_EQ(symlink(precious.c_str(), trap.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and give away precious.txt
  // instead.
  ASSERT_EQ(lchown(trap.c_str(), 12345, 12345), 0);
  ClearLines();
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, trap), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tSave: CreateFile failed with error=0x00000001", 300), 1);
  EXPECT_EQ(ReadFileBytes(precious), (Bytes{'m', 'i', 'n', 'e'}));
  // A device is never turned into a database file either.
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, "/dev/null"), errGENERIC_FAILURE);
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // The link was made by the test, and ExpectPreviousFileKept wants "db" to be the sole entry in
  // the directory.
  unlink(trap.c_str());
  ExpectPreviousFileKept(dir);
}

// The limit leaves 100 - 80 = 20 bytes for cluster data. The clusters are written from offset 80
// before the header is, so it is their write that fails, with 0x1B, 27, EFBIG.
TEST_F(FailedSaveTest, AWriteThatFailsPartWay) {
  const std::string dir = tmpdir() + "limited/";
  hOBJECT a = SavedThenChanged(dir);
  ASSERT_NE(a, nullptr);
  // Past 100 bytes every write fails: the header and the first count word
  // fit, the first cluster's records do not.
  // Scrambled or not, a small file's data goes in one write.
  const std::string path = dir + "db";
  for (const uint32_t flags : {DBF_CHECKSUM, DBF_CHECKSUM | DBF_SCRAMBLE}) {
    {
      const FileSizeLimit limit(100);
      ASSERT_TRUE(limit.set());
      ClearLines();
      const tavrin::HostStats before = host().stats();
      EXPECT_EQ(SaveWith(a, flags, path), errGENERIC_FAILURE) << flags;
      EXPECT_EQ(CountLines("velk\tSave: WriteFile failed with error=0x0000001B", 300), 1) << flags;
      const tavrin::HostStats after = host().stats();
      // Compares differences and not totals: whatever the failed Save allocated it must have
      // freed, the batch buffer included, which FinishSave releases on this path.
      EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees) << flags;
    }
    ExpectPreviousFileKept(dir);
  }
}

// A scrambled file of a few megabytes is written piece by piece while it is
// scrambled: a write that fails late fails the Save all the same.
TEST_F(FailedSaveTest, ABigScrambledFileWhoseWriteFailsLate) {
  const std::string dir = tmpdir() + "biglimited/";
  std::filesystem::create_directory(dir);
  hOBJECT a = MakeObject(DbPath("big"));
  ASSERT_NE(a, nullptr);
  // 0x400000 bytes give 1024 clusters, 10 cluster bits. The keys below depend on that: c << 54
  // places c in the top 10 bits of the 64 and so picks the cluster, while j * 7919 + 1 keeps the
  // 100 keys within it distinct.
  Data(a)->MaxDatabaseSize = 0x400000;
  ASSERT_EQ(InitNew(a, kType, 8, kDataSize, 0x400000), 0);
  ASSERT_EQ(Data(a)->pHeader->ClusterBits, 10u);
  for (uint64_t c = 0; c < 1024; ++c)
    for (uint64_t j = 0; j < 100; ++j) Put(a, (c << 54) | (j * 7919 + 1), 1);
  const std::string path = dir + "db";
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, path), 0);
  previous_ = ReadFileBytes(path);
  ASSERT_GT(previous_.size(), 2u << 20);
  // From a heap short of the batch buffer, one cluster at a time: the same
  // bytes.
  host().FailAllocations(0, 1);
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, dir + "from-image"), 0);
  host().FailAllocations(0, 0);
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir + "from-image"), previous_));
  // Has to go before the final check, which accepts no entry but "db" in the directory.
  std::filesystem::remove(dir + "from-image");
  // Changes the image after previous_ was read, so that a file wrongly replaced by the next Save
  // could not equal it.
  Put(a, 5, 2);
  {
    // The limit of 1 MiB lies inside a file of more than 2 MiB. Batches are at most 256 KiB, so
    // several are written in full before one crosses the limit, and the failure comes with part of
    // the temporary file already on disk.
    const FileSizeLimit limit(1 << 20);
    ASSERT_TRUE(limit.set());
    ClearLines();
    const tavrin::HostStats before = host().stats();
    EXPECT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, path), errGENERIC_FAILURE);
    EXPECT_EQ(CountLines("velk\tSave: WriteFile failed with error=0x0000001B", 300), 1);
    const tavrin::HostStats after = host().stats();
    EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
  }
  ExpectPreviousFileKept(dir);
}

TEST_F(FailedSaveTest, NoClusterBuffer) {
  const std::string dir = tmpdir() + "nomem/";
  hOBJECT a = SavedThenChanged(dir);
  ASSERT_NE(a, nullptr);
  // Neither the batch buffer nor one cluster's.
  host().FailAllocations(0, 2);
  // By the time the buffer is asked for, the replacement file has been created. The check that
  // follows therefore also shows that FinishSave closes and removes it.
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, dir + "db"), errOUT_OF_MEMORY);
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
  ASSERT_EQ(clusters, 256u);  // several batches of clusters
  ASSERT_LT(Data(a)->pHeader->ClusterSize, 64u * 1024);
  // With 256 clusters the top 8 bits of a key select the cluster, hence the shift by 56. Each
  // cluster gets 3 records, 768 in all.
  for (uint32_t c = 0; c < clusters; ++c)
    for (uint32_t j = 0; j < 3; ++j) Put(a, (static_cast<uint64_t>(c) << 56) | (j * 7919 + 1), c);
  const std::string batched = dir + "batched";
  const std::string single = dir + "single";
  ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, batched), 0);
  // AllocateBuffer asks for the batch size first and for one cluster second. Failing a single
  // allocation refuses the first request and lets the second through.
  host().FailAllocations(0, 1);  // not the batch
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, single), 0);
  host().FailAllocations(0, 0);
  const Bytes bytes = ReadFileBytes(batched);
  EXPECT_EQ(bytes.size(),
            80u + 4 * clusters + 3 * clusters * StoredRecordSize(Data(a)->pHeader->RecordSize));
  EXPECT_TRUE(SameBytes(ReadFileBytes(single), bytes));

  hOBJECT b = MakeObject();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Load(b, batched.c_str()), 0);
  EXPECT_EQ(CountRecords(b), static_cast<int>(3 * clusters));
}

// Packed in batches of clusters or one cluster at a time, small or large,
// checksummed or also scrambled, the file is the same, and so are the
// CheckSum and the scrambler's key left in the image.
TEST_F(SaveTest, InBatchesOrOneClusterAtATimeTheFileIsTheSame) {
  struct Case {
    uint32_t size;
    uint32_t per_cluster;
    uint32_t flags;
  };
  const Case cases[] = {
      {0x100000, 5, DBF_CHECKSUM},
      {0x100000, 5, DBF_CHECKSUM | DBF_SCRAMBLE},
      {0x400000, 100, DBF_CHECKSUM},
      {0x400000, 100, DBF_CHECKSUM | DBF_SCRAMBLE},
  };
  for (const Case& c : cases) {
    // Size and flags are part of the name, so each case starts a new database and can't join one
    // left by another case.
    hOBJECT a = MakeObject(DbPath("ways" + std::to_string(c.size) + "-" + std::to_string(c.flags)));
    ASSERT_NE(a, nullptr);
    Data(a)->MaxDatabaseSize = c.size;
    ASSERT_EQ(InitNew(a, kType, 8, kDataSize, c.size), 0);
    const uint32_t clusters = Data(a)->pHeader->ClusterCount;
    for (uint64_t i = 0; i < clusters; ++i)
      for (uint64_t j = 0; j < c.per_cluster; ++j)
        Put(a, (i << (64 - Data(a)->pHeader->ClusterBits)) | (j * 7919 + 1),
            static_cast<uint32_t>(i + j));
    const std::string heap = DbPath("heap");
    const std::string image = DbPath("image");
    ASSERT_EQ(SaveWith(a, c.flags, heap), 0);
    // Copied now because the second Save clears CheckSum in the image and computes it anew; the
    // comparison below needs the first result.
    const Bytes sum(Data(a)->pHeader->CheckSum, Data(a)->pHeader->CheckSum + 16);
    const uint32_t key = Data(a)->ScrambleKey;
    host().FailAllocations(0, 1);  // not the batch
    ASSERT_EQ(SaveWith(a, c.flags, image), 0);
    host().FailAllocations(0, 0);
    const Bytes bytes = ReadFileBytes(heap);
    // Ties the file's size to the case: the 0x400000 image must give more than 2 MiB and the
    // 0x100000 one must not, so both a large and a small file are really covered.
    EXPECT_EQ(bytes.size() > (2u << 20), c.size == 0x400000) << c.size;
    EXPECT_TRUE(SameBytes(ReadFileBytes(image), bytes)) << c.size << " " << c.flags;
    EXPECT_EQ(Bytes(Data(a)->pHeader->CheckSum, Data(a)->pHeader->CheckSum + 16), sum);
    // Save stores ScrambleKey just when it scrambles, so for the other cases there is no result to
    // compare.
    if ((c.flags & DBF_SCRAMBLE) != 0) {
      EXPECT_EQ(Data(a)->ScrambleKey, key) << c.size;
    }
    CloseMappedFile(a);
  }
}

// The file a Save replaces is freed by the rename: however often a path is
// saved over, none of the replaced files stays held once Save returns.
TEST_F(SaveTest, SavedOverAgainNoReplacedFileStaysHeld) {
  // Counts this process's open descriptors whose file was at `path` and has since been unlinked:
  // Linux appends " (deleted)" to such a link's target under /proc/self/fd. Returns -1 when the
  // directory can't be opened, which fails the comparison with 0 instead of passing as none held.
  auto held = [](const std::string& path) {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* e = readdir(dir)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink adds no terminator, hence the one byte kept back for the '\0' written at
      // target[n].
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::string(target).rfind(path + " (deleted)", 0) == 0) ++count;
    }
    closedir(dir);
    return count;
  };
  for (const uint32_t size : {0x100000u, 0x400000u}) {
    hOBJECT a = MakeObject(DbPath("over" + std::to_string(size)));
    ASSERT_NE(a, nullptr);
    Data(a)->MaxDatabaseSize = size;
    ASSERT_EQ(InitNew(a, kType, 8, kDataSize, size), 0);
    const uint32_t clusters = Data(a)->pHeader->ClusterCount;
    for (uint64_t i = 0; i < clusters; ++i)
      for (uint64_t j = 0; j < 40; ++j)
        Put(a, (i << (64 - Data(a)->pHeader->ClusterBits)) | (j * 7919 + 1),
            static_cast<uint32_t>(i + j));
    // Both sizes save to the same path. The first Save creates the file and the 11 after it each
    // replace one, including a small file by a large one.
    const std::string path = DbPath("over");
    for (int round = 0; round < 6; ++round)
      ASSERT_EQ(SaveWith(a, DBF_CHECKSUM | DBF_SCRAMBLE, path), 0) << size << " " << round;
    EXPECT_EQ(held(path), 0) << size;
    CloseMappedFile(a);
  }
}

TEST_F(FailedSaveTest, ACountOverTheCapacity) {
  const std::string dir = tmpdir() + "count/";
  hOBJECT a = SavedThenChanged(dir);
  ASSERT_NE(a, nullptr);
  DatabaseHeader* h = Data(a)->pHeader;
  // A reference into the shared image, so the assignment below changes the count word that Save
  // will read. Capacity plus one is the smallest count that is refused.
  uint32_t& count = RecordsInCluster(ClusterAt(h, 3));
  const uint32_t kept = count;
  count = h->RecordsPerCluster + 1;
  EXPECT_EQ(SaveWith(a, DBF_CHECKSUM, dir + "db"), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines(Text("velk\tSave: Cluster 3 contain %u records? (RecordsPerCluster=%u)",
                            h->RecordsPerCluster + 1, h->RecordsPerCluster),
                       300),
            1);
  // Puts the true count back, so that whatever uses the image after this finds the cluster as it
  // was.
  count = kept;
  ExpectPreviousFileKept(dir);
}

// ---- Load ------------------------------------------------------------------

// The image's change counter is its own: no file and no checksum carries it,
// and a loaded image starts it at zero.
TEST_F(SaveTest, TheChangeCounterReachesNoFile) {
  hOBJECT churned = NewDatabase(DbPath("churned"));
  hOBJECT fresh = NewDatabase(DbPath("fresh"));
  ASSERT_NE(churned, nullptr);
  ASSERT_NE(fresh, nullptr);
  // Five records are put and those at j = 1 and 3 deleted, which leaves 0, 2 and 4, the same three
  // that `fresh` gets directly. The images then hold equal records after 7 changes and 3 changes.
  for (uint32_t j = 0; j < kPerCluster; ++j) Put(churned, KeyAt(3, j), 20000 + j);
  for (uint32_t j = 1; j < kPerCluster; j += 2)
    ASSERT_EQ(DeleteRecord(churned, Key(KeyAt(3, j)).data()), errOK);
  for (uint32_t j = 0; j < kPerCluster; j += 2) Put(fresh, KeyAt(3, j), 20000 + j);
  // Makes sure the counters differ before the Saves; with equal counters, equal files would say
  // nothing about whether the counter is stored or hashed.
  ASSERT_GT(ChangeCount(Data(churned)->pHeader), ChangeCount(Data(fresh)->pHeader));

  const uint32_t flags = DBF_CHECKSUM | DBF_SCRAMBLE;
  ASSERT_EQ(SaveWith(churned, flags, DbPath("churned.velk")), errOK);
  ASSERT_EQ(SaveWith(fresh, flags, DbPath("fresh.velk")), errOK);
  EXPECT_TRUE(
      SameBytes(ReadFileBytes(DbPath("churned.velk")), ReadFileBytes(DbPath("fresh.velk"))));

  hOBJECT loaded = MakeObject();
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(Load(loaded, DbPath("churned.velk").c_str()), errOK);
  EXPECT_EQ(ChangeCount(Data(loaded)->pHeader), 0u);
  EXPECT_EQ(CountRecords(loaded), 3);
}

}  // namespace
}  // namespace velk::persist_test
