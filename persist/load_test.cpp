/*
 * Saves small databases, spoils the image before the save or the file's bytes after it, and checks
 * what Load makes of the result: its return code, its trace lines, the object's FileName and the
 * image left behind. Images are shared by file name, so a test that wants the file read must first
 * end the image of that name or write the file under another one. Load's read buffer is steered
 * through the host's allocation failures, which lets the same file be read in large pieces, in
 * pieces of one cluster, or not at all. The last test has a child process hold the image while no
 * file exists.
 */
#include "persist/persist_test_fixture.h"

namespace velk::persist_test {
namespace {

using LoadTest = PersistTest;

// Each row of the table yields its own saved file, spoilt in one way and loaded twice, once per
// buffer size. A row names the whole outcome: the result, the one trace line (or none) and whether
// the object ends up with an image.
TEST_F(LoadTest, BadFiles) {
  DatabaseHeader g;
  // The same arguments as NewDatabase uses, so g has the sizes the saved files will have and the
  // rows can compute wrong values from them. With pages of 4096 bytes a cluster takes (4096 - 4) /
  // 29 = 141 records.
  ASSERT_TRUE(MakeFreshHeader(&g, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), kType, 8, kDataSize,
                              0x8000));
  ASSERT_EQ(g.ClusterCount, 8u);
  const uint32_t full = g.RecordsPerCluster;
  // Header, eight count words, and 8 * 5 stored records of 25 bytes: 80 + 32 + 1000 = 1112 bytes.
  const size_t file_size = 80 + 8 * 4 + 8 * kPerCluster * kStored;
  using Image = std::function<void(DatabaseHeader*)>;
  using File = std::function<void(Bytes&, const FileLayout&)>;
  // A row may stop at the field's name, as for ClusterMask, because the expected text need not be
  // the whole line.
  auto header = [](const std::string& field) {
    return "velk\tLoad: Inconsistent DB file header: " + field;
  };
  // Swaps records j and j + 1 in the image. The save then computes its checksum and scrambling
  // over the wrong order, so nothing but the order check can refuse the file. The trace names the
  // record now in second place: for (2, 1) that is KeyAt(2, 1), found after KeyAt(2, 2).
  auto swap_records = [](uint32_t c, uint32_t j) {
    return [c, j](DatabaseHeader* h) {
      uint8_t* a = RecordAt(h, ClusterAt(h, c), j);
      uint8_t* b = RecordAt(h, ClusterAt(h, c), j + 1);
      std::swap_ranges(a, a + h->RecordSize, b);
    };
  };
  // Overwrites a key in place. KeyAt(4, 1) put into record 2 of cluster 4 makes two equal
  // neighbours, which shows that keys must rise strictly. KeyAt(3, 0) put last in cluster 2 still
  // rises, so there the refusal has to come from the key's top three bits, which select cluster 3.
  auto set_key = [](uint32_t c, uint32_t j, uint64_t key) {
    return [c, j, key](DatabaseHeader* h) { StoreKey(RecordAt(h, ClusterAt(h, c), j), key); };
  };
  // Meant for header words: the header is stored plain even in a scrambled file, so the value
  // needs no key.
  auto set = [](size_t at, uint32_t v) {
    return [at, v](Bytes& f, const FileLayout&) { Set32(f, at, v); };
  };
  const std::string out_of_order =
      "velk\tLoad: Inconsistent DB file: record %016llX of cluster %u out of order";
  const std::string mismatch = "velk\tLoad: CheckSum not match was ";
  const std::string create_failed = "velk\tLoad: CreateMappedFile failed with error=0x80000040";
  constexpr uint32_t kCS = DBF_CHECKSUM | DBF_SCRAMBLE;
  // spoil_image works before the save, so the file's digest and scrambling agree with the damage;
  // spoil_file works on the finished bytes, where they do not. A nullptr leaves that step out.
  struct Case {
    const char* what;
    uint32_t flags;     // of the saved file
    Image spoil_image;  // before it is saved
    File spoil_file;
    tERROR result;
    // Empty means that no line of the module at this level is accepted.
    std::string trace;  // at level 300
    // Also true for a checksum mismatch: Load returns errGENERIC_FAILURE there, yet the filled
    // image stays with the object.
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
      // As ClearDatabase leaves an image: its size beyond its clusters.
      {"DatabaseSize two clusters beyond the last", 0, nullptr,
       set(kSizeAt, g.DatabaseSize + 2 * g.ClusterSize), 0, "", true},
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
         // The three sizes are changed together, 16 + 13 + 8 = 37 bytes a record, so the header
         // agrees with itself and the refusal comes from creating the image, as the trace shows.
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
         // Both words change, so a sum taken in 32 bits would match RecordSize; the expected
         // refusal needs a check that the wrap does not deceive.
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
         // With a page of 4096 the cluster size becomes 4097, the offset 4097 and DatabaseSize 9 *
         // 4097 = 36873, which leaves the odd cluster size as the one thing to refuse.
         const uint32_t size = g.ClusterSize + 1;  // all else as it would be for it
         Set32(f, kClusterSizeAt, size);
         Set32(f, kOffsetAt, size);
         Set32(f, kSizeAt, size + 8 * size);
         Set32(f, kPerClusterAt, (size - 4) / (8 + kDataSize + 8));
       },
       errGENERIC_FAILURE, header(Text("ClusterSize %u", g.ClusterSize + 1)), false},
      // Refused before anything is committed for it.
      {"DatabaseSize beyond the region", 0, nullptr, set(kSizeAt, g.ClustersOffset + 0x200000),
       errGENERIC_FAILURE,
       Text("velk\tLoad: the file's DatabaseSize %u needs %u bytes of clusters, more than "
            "MaxDatabaseSize %u",
            g.ClustersOffset + 0x200000, 0x200000, 0x100000),
       false},
      // Cut inside the first record: the walk itself tells where.
      {"an 88-byte cut of a 256-cluster file", 0, nullptr,
       [&](Bytes& f, const FileLayout&) {
         // Bits, mask, count and size are changed as a set so that the header passes. The 88 bytes
         // left are the header, one count word and 4 bytes of the first record, hence "at 0:0, 4 <
         // 25".
         Set32(f, kBitsAt, 8);
         Set32(f, kMaskAt, 0xFF000000u);
         Set32(f, kCountAt, 256);
         Set32(f, kSizeAt, g.ClustersOffset + 256 * g.ClusterSize);
         f.resize(88);
       },
       errGENERIC_FAILURE, Text("velk\tLoad: Inconsistent DB file at 0:0, 4 < %u", kStored), false},
      {"a count over the capacity", 0, nullptr,
       [&](Bytes& f, const FileLayout& l) { Set32(f, l.count_at[2], full + 1); },
       errGENERIC_FAILURE,
       Text("velk\tLoad: Inconsistent DB file: cluster 2 holds %u records, more than %u", full + 1,
            full),
       false},
      {"a scrambled count over the capacity", kCS, nullptr,
       [&](Bytes& f, const FileLayout& l) {
         // Cluster 0 is chosen because its count word is the first scrambled block, whose key is
         // simply the first word of CheckSum. XOR with it makes Load see full + 1 after
         // unscrambling; a later cluster would need the key carried through all blocks before it.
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
    // A name of its own per row keeps one row's image from being joined by the next.
    const std::string path = DbPath("case" + std::to_string(index++));
    hOBJECT saver = NewDatabase(path);
    ASSERT_NE(saver, nullptr);
    Populate(saver);
    if (c.spoil_image) c.spoil_image(Data(saver)->pHeader);
    ASSERT_EQ(SaveWith(saver, c.flags, path), 0) << c.what;
    // While this image lived, Load would join it by name and not read the spoilt file.
    CloseMappedFile(saver);  // the file is all that is left of the database
    Bytes f = ReadFileBytes(path);
    ASSERT_EQ(f.size(), file_size) << c.what;
    // Counts must be plain to walk the clusters. Unscrambling moves no bytes, so the offsets found
    // in the plain copy hold for the scrambled file too.
    const FileLayout l = LayoutOf((c.flags & DBF_SCRAMBLE) != 0 ? Descramble(f) : f);
    if (c.spoil_file) c.spoil_file(f, l);
    ASSERT_TRUE(WriteFileBytes(path, f));

    // Read in pieces of 256 KiB, and, from a heap short of that, of one
    // cluster: the same outcome either way.
    for (const bool heap : {true, false}) {
      SCOPED_TRACE(heap ? "in large pieces" : "in pieces of one cluster");
      hOBJECT obj = MakeObject();
      ASSERT_NE(obj, nullptr);
      ClearLines();
      // One failed allocation costs Load its large buffer and makes it fall back to a single
      // cluster. It is set after MakeObject, so that the failure falls to Load.
      if (!heap) host().FailAllocations(0, 1);
      EXPECT_EQ(Load(obj, path.c_str()), c.result) << c.what;
      host().FailAllocations(0, 0);
      if (c.trace.empty())
        EXPECT_EQ(CountLines("velk\t", 300), 0) << c.what;
      else
        EXPECT_EQ(CountLines(c.trace, 300), 1) << c.what << ": " << c.trace;
      // The object takes the new name even when the file is refused.
      EXPECT_STREQ(Data(obj)->FileName, path.c_str()) << c.what;
      DatabaseHeader* h = Data(obj)->pHeader;
      if (!c.kept) {
        EXPECT_EQ(h, nullptr) << c.what;
        EXPECT_EQ(Data(obj)->MappedSize, 0u) << c.what;
        // An image left under this name would be joined by the second pass, which would then
        // succeed without reading the bad file.
        hOBJECT probe = MakeObject(path);  // nothing of the refused file is left to join
        EXPECT_LT(OpenMappedFile(probe), 0) << c.what;
        continue;
      }
      ASSERT_NE(h, nullptr) << c.what;
      // Counted afresh, not taken from the file: the row that stores 7 in Clients must also give
      // 1.
      EXPECT_EQ(h->Clients, 1u) << c.what;
      EXPECT_EQ(testing::ImageProblem(h, Data(obj)->MappedSize), "") << c.what;
      EXPECT_EQ(CountRecords(obj), static_cast<int>(8 * kPerCluster)) << c.what;
      // The view is the whole image: past its clusters, zeros.
      ASSERT_EQ(Data(obj)->MappedSize, h->DatabaseSize) << c.what;
      // One past the last cluster. The range matters for the row whose DatabaseSize lies two
      // clusters further, where 2 * ClusterSize zero bytes are expected; with DatabaseSize ending
      // at the last cluster it is empty.
      const uint8_t* end = ClusterAt(h, h->ClusterCount);
      EXPECT_EQ(std::count(end, reinterpret_cast<const uint8_t*>(h) + h->DatabaseSize, 0),
                reinterpret_cast<const uint8_t*>(h) + h->DatabaseSize - end)
          << c.what;
      // A kept image with a failure is a checksum mismatch. Its CheckSum must differ from the one
      // stored in the file, since the digest was taken over the altered records.
      if (c.result < 0) {  // the image keeps the digest of what it holds
        EXPECT_NE(Bytes(h->CheckSum, h->CheckSum + 16),
                  Bytes(f.begin() + kCheckSumAt, f.begin() + kCheckSumAt + 16))
            << c.what;
      }
      // Ends the image, so that the second pass reads the file again instead of joining.
      CloseMappedFile(obj);
    }
  }
}

// A file larger than what Load reads at a time, its clusters across the
// pieces: read in pieces of 256 KiB or, from a heap short of that, of one
// cluster, it gives the saved records, or the same refusal, either way.
TEST_F(LoadTest, AFileOfManyPiecesLoadsTheSameInLargeOrSmallPieces) {
  const std::string saved = DbPath("big");
  hOBJECT saver = NewDatabase(saved, 0x100000);
  ASSERT_NE(saver, nullptr);
  DatabaseHeader* g = Data(saver)->pHeader;
  const uint32_t clusters = g->ClusterCount;
  ASSERT_EQ(clusters, 256u);
  // The top byte of the key selects one of the 256 clusters and the rest rises with j, giving 60
  // records in each. The file becomes 80 + 256 * (4 + 60 * 25) = 385104 bytes, more than one piece
  // of 262144.
  for (uint32_t c = 0; c < clusters; ++c)
    for (uint32_t j = 0; j < 60; ++j) Put(saver, (uint64_t{c} << 56) | (j * 104729 + 7), c + j);
  const uint32_t per_cluster = g->RecordsPerCluster;
  constexpr uint32_t kCS = DBF_CHECKSUM | DBF_SCRAMBLE;
  // The key before cluster c's count word, from the file's plain form.
  auto key_before = [](const Bytes& plain, const FileLayout& l, uint32_t c) {
    // Replays the key over the blocks before cluster c: each count word and each record moves it
    // on by the block's first plain word w, as (key + w) ^ w. A key of 5 and a w of 3 give 8 ^ 3 =
    // 11. For cluster 200 that is 200 counts and 12000 records.
    uint32_t key = Get32(plain, kCheckSumAt);
    auto next = [&](size_t at) { key = (key + Get32(plain, at)) ^ Get32(plain, at); };
    for (uint32_t i = 0; i < c; ++i) {
      next(l.count_at[i]);
      for (size_t at : l.record_at[i]) next(at);
    }
    return key;
  };
  using Spoil = std::function<void(Bytes&, const Bytes&, const FileLayout&)>;
  struct Case {
    const char* what;
    uint32_t flags;
    Spoil spoil;  // the file, its plain form and that one's layout
    tERROR result;
    bool kept;
  } cases[] = {
      {"plain", 0, nullptr, 0, true},
      {"with a checksum", DBF_CHECKSUM, nullptr, 0, true},
      {"scrambled", kCS, nullptr, 0, true},
      {"scrambled, the last record cut short", kCS,
       [](Bytes& f, const Bytes&, const FileLayout&) { f.pop_back(); }, errGENERIC_FAILURE, false},
      {"scrambled, a late count over the capacity", kCS,
       [&](Bytes& f, const Bytes& plain, const FileLayout& l) {
         // This count word lies at 80 + 200 * 1504 = 300880, beyond the first 256 KiB, so the
         // right refusal depends on the key being carried across pieces.
         Set32(f, l.count_at[200], (per_cluster + 1) ^ key_before(plain, l, 200));
       },
       errGENERIC_FAILURE, false},
      {"a late Data byte under a checksum", DBF_CHECKSUM,
       [](Bytes& f, const Bytes&, const FileLayout& l) { f[l.record_at[250][30] + 9] ^= 4; },
       errGENERIC_FAILURE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The saver keeps its image throughout. That does not disturb the Loads, which use the name
    // "spoilt" and so find no image to join.
    ASSERT_EQ(SaveWith(saver, c.flags, saved), 0);
    const Bytes expected = RecordsOf(Data(saver)->pHeader);
    Bytes f = ReadFileBytes(saved);
    ASSERT_GT(f.size(), 256u * 1024);  // two large pieces or more
    const Bytes plain = (c.flags & DBF_SCRAMBLE) != 0 ? Descramble(f) : f;
    if (c.spoil) c.spoil(f, plain, LayoutOf(plain));
    const std::string path = DbPath("spoilt");
    ASSERT_TRUE(WriteFileBytes(path, f));
    std::vector<std::string> traces[2];
    for (const bool heap : {true, false}) {
      SCOPED_TRACE(heap ? "in large pieces" : "in pieces of one cluster");
      hOBJECT obj = MakeObject();
      ASSERT_NE(obj, nullptr);
      ClearLines();
      if (!heap) host().FailAllocations(0, 1);
      EXPECT_EQ(Load(obj, path.c_str()), c.result);
      host().FailAllocations(0, 0);
      // Whole texts are collected in order, so the comparison below also covers the positions and
      // counts named in them: they must not depend on the piece size.
      for (const auto& line : lines())
        if (line.level <= 300) traces[heap ? 0 : 1].push_back(line.text);
      DatabaseHeader* h = Data(obj)->pHeader;
      ASSERT_EQ(h != nullptr, c.kept);
      if (h == nullptr) continue;
      EXPECT_EQ(testing::ImageProblem(h, Data(obj)->MappedSize), "");
      // After a checksum mismatch the image holds the altered byte, so its records are compared on
      // success alone.
      if (c.result == 0) {
        EXPECT_TRUE(SameBytes(RecordsOf(h), expected));
      }
      CloseMappedFile(obj);
    }
    EXPECT_EQ(traces[0], traces[1]);
    EXPECT_EQ(traces[0].empty(), c.result == 0);
  }
}

// Without even one cluster's worth of heap to read into, Load refuses
// before it makes an image.
TEST_F(LoadTest, NoHeapToReadInto) {
  const std::string path = DbPath("saved");
  hOBJECT saver = NewDatabase(path);
  ASSERT_NE(saver, nullptr);
  Populate(saver);
  ASSERT_EQ(SaveWith(saver, DBF_CHECKSUM, path), 0);
  CloseMappedFile(saver);
  hOBJECT obj = MakeObject();
  ASSERT_NE(obj, nullptr);
  // Two failures take away both the large buffer and the one-cluster fallback.
  host().FailAllocations(0, 2);
  EXPECT_EQ(Load(obj, path.c_str()), errGENERIC_FAILURE);
  host().FailAllocations(0, 0);
  EXPECT_EQ(CountLines("velk\tLoad: no memory for a read buffer of ", 300), 1);
  EXPECT_EQ(Data(obj)->pHeader, nullptr);
  // Equal counts show that the refused Load kept no memory.
  const tavrin::HostStats stats = host().stats();
  EXPECT_EQ(stats.allocations, stats.frees);
  // The same object and file load once memory is back, so the refusal left nothing in the way.
  EXPECT_EQ(Load(obj, path.c_str()), 0);
}

// The old image is left and the new name taken before the file is opened, and a failed open does
// not undo either.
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
  // Grows the path by directories with names of at most 200 characters, since file systems
  // commonly limit a single name to 255. It stops at 419 or 420, leaving 99 or 100 for the file
  // name: from 30 the sizes go 231, then 420.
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
  // The path was the object's own FileName field, which Load also sets; the record and the name
  // must both survive that.
  EXPECT_EQ(CountRecords(a), 1);
  EXPECT_STREQ(Data(a)->FileName, longest.c_str());

  ClearLines();
  // At 520 characters the path is refused before anything changes, unlike a missing file, which
  // costs the object its image.
  const std::string too_long = longest + "f";
  EXPECT_EQ(Load(a, too_long.c_str()), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tLoad: filename is too long", 300), 1);
  EXPECT_STREQ(Data(a)->FileName, longest.c_str());
  EXPECT_EQ(CountRecords(a), 1);  // refused before it left its image
}

TEST_F(LoadTest, ADatabaseAnotherProcessHoldsIsJoinedWithoutReadingTheFile) {
  const std::string path = DbPath("no-such-file");
  // The child creates the image under this name and never saves it, so a Load that succeeds can
  // have got its data from nowhere but the shared image.
  Child holder([&](const Child::Link& link) {
    hOBJECT b = MakeObject(path);
    if (b == nullptr || InitNew(b, kType, 8, kDataSize, 0x8000) != 0) return 1;
    if (UpdateRecord(b, Key(42).data(), DataFor(42).data()) != 0) return 2;
    link.Signal();
    // The child must stay a client until the parent has joined, or the image would end with it.
    link.Await();
    CloseMappedFile(b);
    return 0;
  });
  ASSERT_EQ(holder.link().Await(), 1);
  hOBJECT a = MakeObject();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Load(a, path.c_str()), 0);
  // The two clients are the child's object and this one.
  EXPECT_EQ(CountLines("velk\tLoad: connected to existing MMF, clients: 2", 500), 1);
  EXPECT_EQ(CountLines("velk\tLoad: CreateFile"), 0);
  EXPECT_EQ(GetRecord(a, Key(42).data(), nullptr), 0);
  CloseMappedFile(a);
  // Released after the checks; the child then closes its image and exits with 0, while 1 or 2
  // would tell which of its own steps failed.
  holder.link().Signal();
  EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
}  // namespace velk::persist_test
