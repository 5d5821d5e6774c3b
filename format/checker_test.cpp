/*
 * Runs VerifyImage over images built in memory: sound ones of several shapes, copies of one sound
 * image with a single rule broken, and an image that the store has filled, cleared and filled
 * again. The damage cases start from a fresh SoundImage, so no fault carries over to the next, and
 * they compare both the error code and part of the problem text.
 */
#include "format/checker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/methods.h"
#include "store/database.h"
#include "store/records.h"
#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using testing::Key;
using testing::MemoryImage;

// The top bits of the high half pick the cluster: with four clusters, K(0x10000000) belongs to
// cluster 0, K(0x40000000) to 1, K(0x80000000) to 2 and K(0xF0000000) to 3.
constexpr uint64_t K(uint32_t high, uint32_t low = 0) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

// Writes records of these keys into cluster c.
void Fill(DatabaseHeader* h, uint32_t c, const std::vector<uint64_t>& keys) {
  // Keys are stored in the order given, with no sorting and no check that they belong to c, which
  // lets the damage cases write broken clusters. The caller keeps the number of keys within the
  // capacity.
  uint8_t* cluster = ClusterAt(h, c);
  for (uint32_t j = 0; j < keys.size(); ++j) StoreKey(RecordAt(h, cluster, j), keys[j]);
  RecordsInCluster(cluster) = static_cast<uint32_t>(keys.size());
}

// Four clusters of 127 records, two spare pages of memory behind them: two
// records in cluster 0, cluster 1 full, cluster 2 empty, the largest key in
// cluster 3.
std::unique_ptr<MemoryImage> SoundImage() {
  // The header page and four clusters make a DatabaseSize of 5 * 4096 = 20480, while the memory is
  // 0x4000 + 3 * 4096 = 28672 bytes. The spare 8192 let a case raise DatabaseSize without running
  // beyond the memory.
  auto image = std::make_unique<MemoryImage>(4096, 1, 16, 0x4000, 0x4000 + 3 * 4096);
  DatabaseHeader* h = image->header();
  Fill(h, 0, {K(0x10000000), K(0x20000000, 1)});
  std::vector<uint64_t> full;
  for (uint32_t i = 0; i < h->RecordsPerCluster; ++i) full.push_back(K(0x40000000 + i));
  Fill(h, 1, full);
  Fill(h, 3, {K(~0u, ~0u)});
  return image;
}

TEST(CheckerTest, SoundImagesPass) {
  // The odd shapes test the edges of the capacity. Data of 4090 bytes leaves no room in a
  // 4096-byte cluster for the count and a key, so only empty clusters can be sound; a 64-byte page
  // has room for one 32-byte record beside the count.
  struct Case {
    const char* what;
    uint32_t page, data_size, requested;
    bool records;     // the records of SoundImage
    bool exact_size;  // no memory behind DatabaseSize
  } cases[] = {
      {"records, memory to spare", 4096, 16, 0x4000, true, false},
      {"records, memory to DatabaseSize", 4096, 16, 0x4000, true, true},
      {"one empty cluster", 4096, 16, 0, false, true},
      {"records too large for any cluster", 4096, 4090, 0, false, true},
      {"pages of 64 bytes", 64, 16, 0x400, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MemoryImage> image =
        c.records ? SoundImage()
                  : std::make_unique<MemoryImage>(c.page, 1, c.data_size, c.requested);
    const uint64_t size = c.exact_size ? image->header()->DatabaseSize : image->capacity();
    ProblemText problem;
    EXPECT_EQ(VerifyImage(image->bytes(), size, &problem), errOK) << problem.c_str();
  }
}

TEST(CheckerTest, EachBrokenInvariantIsReported) {
  struct Case {
    const char* what;
    std::function<void(DatabaseHeader*)> damage;
    uint64_t size;  // bytes given to the checker; 0: all there are
    const char* problem;
  } cases[] = {
      {"a bad signature", [](DatabaseHeader* h) { h->Signature[3] = 'X'; }, 0, "bad signature"},
      {"another version", [](DatabaseHeader* h) { h->Version = 0x00020000; }, 0,
       "version 0x00020000"},
      {"a RecordID of 16 bytes",
       [](DatabaseHeader* h) {
         // The three fields agree with each other: 16 + 8 + 16 bytes make 40, and 102 such records
         // fit a cluster. Only the RecordIDSize itself is left to refuse.
         h->RecordIDSize = 16;
         h->RecordSize = 40;
         h->RecordsPerCluster = 102;
       },
       0, "RecordIDSize 16"},
      {"a RecordSize off by one", [](DatabaseHeader* h) { h->RecordSize = 33; }, 0,
       "RecordSize 33, expected 32"},
      {"a record size that wraps",
       [](DatabaseHeader* h) {
         // 0xFFFFFFF8 + 16 is 4294967304, which wraps to 8 in 32 bits, and 511 records of 8 bytes
         // fit a cluster. A checker adding in 32 bits would find this header consistent.
         h->RecordDataSize = 0xFFFFFFF8u;
         h->RecordSize = 8;
         h->RecordsPerCluster = 511;
       },
       0, "RecordSize 8, expected 4294967304"},
      {"a RecordsPerCluster above the capacity",
       [](DatabaseHeader* h) { h->RecordsPerCluster = 128; }, 0,
       "RecordsPerCluster 128, expected 127"},
      {"a ClusterSize of 0", [](DatabaseHeader* h) { h->ClusterSize = 0; }, 0, "ClusterSize 0"},
      {"a ClusterSize that is not a whole number of words",
       [](DatabaseHeader* h) { h->ClusterSize = 4098; }, 0, "ClusterSize 4098"},
      {"ClusterBits 32", [](DatabaseHeader* h) { h->ClusterBits = 32; }, 0, "ClusterBits 32"},
      {"a ClusterCount not 2^ClusterBits", [](DatabaseHeader* h) { h->ClusterCount = 3; }, 0,
       "ClusterCount 3 with ClusterBits 2"},
      {"a ClusterMask of another count", [](DatabaseHeader* h) { h->ClusterMask = 0x80000000u; }, 0,
       "ClusterMask 0x80000000 with ClusterBits 2"},
      {"a ClustersOffset past the header page",
       [](DatabaseHeader* h) {
         // DatabaseSize grows by the same page, to 24576, so it still matches four clusters from
         // the moved offset and fits the memory; the offset alone is wrong.
         h->ClustersOffset = 8192;
         h->DatabaseSize += 4096;
       },
       0, "ClustersOffset 8192"},
      {"a DatabaseSize short of the clusters", [](DatabaseHeader* h) { h->DatabaseSize -= 4096; },
       0, "DatabaseSize 16384 for 4 clusters"},
      {"a DatabaseSize in part of a cluster", [](DatabaseHeader* h) { h->DatabaseSize += 100; }, 0,
       "DatabaseSize 20580 for 4 clusters"},
      {"a DatabaseSize beyond the bytes", [](DatabaseHeader*) {}, 20479,
       "DatabaseSize 20480 beyond the 20479 bytes"},
      {"fewer bytes than a header", [](DatabaseHeader*) {}, 79, "shorter than a header"},
      {"a count above the capacity",
       [](DatabaseHeader* h) { RecordsInCluster(ClusterAt(h, 2)) = 128; }, 0,
       "cluster 2 holds 128 records, more than 127"},
      {"records out of order",
       [](DatabaseHeader* h) {
         // Both keys do belong to cluster 0, so only their order can fail.
         Fill(h, 0, {K(0x20000000, 1), K(0x10000000)});
       },
       0, "cluster 0: record 1 (1000000000000000) not above the one before"},
      {"two equal records",
       [](DatabaseHeader* h) { StoreKey(RecordAt(h, ClusterAt(h, 1), 1), K(0x40000000)); }, 0,
       "cluster 1: record 1 (4000000000000000) not above the one before"},
      {"a record in the wrong cluster",
       [](DatabaseHeader* h) { StoreKey(RecordAt(h, ClusterAt(h, 3), 0), K(0x80000000)); }, 0,
       "record 8000000000000000 lies in cluster 3, not 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MemoryImage> image = SoundImage();
    c.damage(image->header());
    // The header faults a Load tells apart have codes of their own.
    const std::string text = c.problem;
    // The expected code follows from the text in the table; rfind at position 0 tests whether it
    // starts with "version ".
    const tERROR expected = text == "bad signature"          ? errBAD_SIGNATURE
                            : text.rfind("version ", 0) == 0 ? errVERSION_NOT_SUPPORTED
                                                             : errGENERIC_FAILURE;
    ProblemText problem;
    EXPECT_EQ(VerifyImage(image->bytes(), c.size != 0 ? c.size : image->capacity(), &problem),
              expected);
    // The table holds only a fragment of the message, hence a search and not a comparison.
    EXPECT_NE(std::string(problem).find(c.problem), std::string::npos) << problem.c_str();
  }
}

class CheckerAfterClearTest : public testing::ModuleTest {};

// Clearing leaves DatabaseSize at its old five pages, more than the cleared image needs, and the
// checker has to accept that.
TEST_F(CheckerAfterClearTest, AClearedImageWithItsOldSizePasses) {
  hOBJECT obj = NewObject();
  MemoryImage image(4096, 1, 16, 0x4000);
  ASSERT_EQ(image.AttachTo(obj), 1);
  std::vector<uint8_t> data(16, 1);
  for (uint64_t k : {K(0x10000000), K(0x50000000), K(0xF0000000)})
    ASSERT_EQ(UpdateRecord(obj, Key(k).data(), data.data()), errOK);
  // A count beyond the first cluster that the checker must now ignore.
  RecordsInCluster(ClusterAt(image.header(), 2)) = 5000;
  // Shows that the planted count is a fault before the clear, and that a null problem is accepted.
  EXPECT_EQ(VerifyImage(image.bytes(), image.capacity(), nullptr), errGENERIC_FAILURE);

  ASSERT_EQ(ClearDatabase(obj), errOK);
  ASSERT_EQ(image.header()->DatabaseSize, 5u * 4096);
  EXPECT_EQ(testing::ImageProblem(image.bytes(), image.capacity()), "");
  // The larger key goes in first. With the clusters past the first out of use, both keys share one
  // cluster, so the second insert has to land in front for the order to hold.
  ASSERT_EQ(UpdateRecord(obj, Key(K(0xF0000000)).data(), data.data()), errOK);
  ASSERT_EQ(UpdateRecord(obj, Key(K(0x10000000)).data(), data.data()), errOK);
  EXPECT_EQ(testing::ImageProblem(image.bytes(), image.capacity()), "");
  // The image is a local and is gone before the fixture's teardown, so the object is detached from
  // it first.
  MemoryImage::Detach(obj);
}

}  // namespace
}  // namespace velk
