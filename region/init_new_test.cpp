/*
 * Runs InitNew against real regions and checks both the image that results and the trace lines
 * that show which way was taken. Two objects on one path stand for two users of a database, and
 * Clients in the shared header tells how many are attached. The last test repeats this with a
 * second process. Records written through one object and looked up through another prove whether
 * the two share an image.
 */
#include "region/init_new.h"

#include <gtest/gtest.h>

#include <vector>

#include "module/methods.h"
#include "region/mapping.h"
#include "store/records.h"
#include "support/child.h"
#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using testing::Key;

class InitNewTest : public testing::ModuleTest {
 protected:
  // Fills the 16 data bytes from the key, so it suits only images made with 8-byte ids and 16-byte
  // data.
  static tERROR Put(hOBJECT obj, uint64_t key) {
    std::vector<uint8_t> data(16, static_cast<uint8_t>(key));
    return UpdateRecord(obj, Key(key).data(), data.data());
  }
};

TEST_F(InitNewTest, TheFirstCallerCreatesAndTheNextJoinsWhateverItsSize) {
  hOBJECT a = MakeObject(DbPath());
  hOBJECT b = MakeObject(DbPath());
  EXPECT_EQ(InitNew(a, 3, 8, 16, 0x10000), 0);
  EXPECT_EQ(CountLines("velk\tInitNew: size=65536", 500), 1);
  EXPECT_EQ(CountLines("velk\tOpen mapped (existing) file failed errGENERIC_FAILURE", 300), 1);
  const DatabaseHeader* h = Data(a)->pHeader;
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Clients, 1u);
  // The request of 65536 bytes yields 16 clusters, 4096 bytes of it for each.
  EXPECT_EQ(h->ClusterCount, 16u);
  EXPECT_EQ(EnumRecords(a, 0, nullptr, nullptr), errRECORD_NOT_FOUND);
  ASSERT_EQ(Put(a, 5), 0);

  ClearLines();
  // The smaller request would make a smaller image if it were used. The lines were cleared before,
  // so the count of 0 below speaks for this call alone.
  EXPECT_EQ(InitNew(b, 3, 8, 16, 0x1000), 0);
  EXPECT_EQ(CountLines("velk\tOpen mapped (existing) file failed"), 0);
  EXPECT_EQ(h->Clients, 2u);
  EXPECT_EQ(Data(b)->pHeader->ClusterCount, 16u);  // the image keeps its size
  EXPECT_EQ(GetRecord(b, Key(5).data(), nullptr), 0);
}

TEST_F(InitNewTest, AnotherRecordLayoutIsRefusedAndTheImageKept) {
  struct Case {
    const char* what;
    tDWORD type, id_size, data_size;
  } cases[] = {
      {"type", 4, 8, 16},
      {"data size", 3, 8, 20},
      {"id size", 3, 16, 16},
  };
  hOBJECT a = MakeObject(DbPath());
  ASSERT_EQ(InitNew(a, 3, 8, 16, 0x10000), 0);
  ASSERT_EQ(Put(a, 9), 0);
  for (const Case& c : cases) {
    hOBJECT b = MakeObject(DbPath());
    ClearLines();
    EXPECT_EQ(InitNew(b, c.type, c.id_size, c.data_size, 0x10000), errOBJECT_ALREADY_EXISTS)
        << c.what;
    EXPECT_EQ(CountLines("velk\tCreate mapped errOBJECT_ALREADY_EXISTS", 300), 1) << c.what;
    // The refused object was attached for a moment; a null header here and one client on the other
    // object show that this was undone.
    EXPECT_EQ(Data(b)->pHeader, nullptr) << c.what;
    EXPECT_EQ(Data(a)->pHeader->Clients, 1u) << c.what;
    EXPECT_EQ(GetRecord(a, Key(9).data(), nullptr), 0) << c.what;
  }
}

TEST_F(InitNewTest, SizesThatCannotBeServed) {
  struct Case {
    const char* what;
    tDWORD id_size, data_size, requested;
    const char* trace;
  } cases[] = {
      {"twice the default limit", 8, 16, 0x200000,
       "velk\tCreateMappedFile: MapViewOfFile failed with error=0x00000016"},
      {"a record size that wraps to 0", 8, 0xFFFFFFF0u, 0x10000,
       "velk\tInitNew: no cluster geometry for a record of 4294967296 bytes"},
      {"a RecordID of 16 bytes", 16, 16, 0x10000,
       "velk\tAssignRecordCompareFunc: incompatible RecordID size (16)"},
  };
  for (const Case& c : cases) {
    hOBJECT a = MakeObject(DbPath(c.what));
    ClearLines();
    EXPECT_EQ(InitNew(a, 1, c.id_size, c.data_size, c.requested), errGENERIC_FAILURE) << c.what;
    EXPECT_EQ(CountLines(c.trace, 300), 1) << c.what;
    EXPECT_EQ(Data(a)->pHeader, nullptr) << c.what;
  }
}

TEST_F(InitNewTest, ASmallRequestGivesOneCluster) {
  hOBJECT a = MakeObject(DbPath());
  ASSERT_EQ(InitNew(a, 1, 8, 16, 0), 0);
  EXPECT_EQ(Data(a)->pHeader->ClusterCount, 1u);
  EXPECT_EQ(Data(a)->pHeader->DatabaseSize, 8192u);
}

TEST_F(InitNewTest, UnnamedDatabasesAreNeverShared) {
  hOBJECT a = MakeObject("");
  hOBJECT b = MakeObject("");
  ASSERT_EQ(InitNew(a, 1, 8, 16, 0x10000), 0);
  ASSERT_EQ(Put(a, 1), 0);
  ASSERT_EQ(InitNew(b, 1, 8, 16, 0x10000), 0);
  EXPECT_EQ(Data(b)->pHeader->Clients, 1u);
  EXPECT_EQ(GetRecord(b, Key(1).data(), nullptr), errRECORD_NOT_FOUND);
}

TEST_F(InitNewTest, TheOnlyHolderStartsAgainFromAnEmptyImage) {
  hOBJECT a = MakeObject(DbPath());
  ASSERT_EQ(InitNew(a, 1, 8, 16, 0x10000), 0);
  ASSERT_EQ(Put(a, 1), 0);
  // The attach inside this call first detaches the object. As it was the last holder, the name
  // goes too, so nothing is found to join and an empty image is created.
  ASSERT_EQ(InitNew(a, 1, 8, 16, 0x10000), 0);
  EXPECT_EQ(Data(a)->pHeader->Clients, 1u);
  EXPECT_EQ(GetRecord(a, Key(1).data(), nullptr), errRECORD_NOT_FOUND);
}

TEST_F(InitNewTest, TwoProcessesStartingAtOnceEndWithOneImage) {
  const std::string path = DbPath();
  // The child makes its object before it waits, so that the two InitNew calls, not the setup, run
  // side by side. It then stays attached until the parent has seen two clients and the child's
  // record.
  testing::Child other([&](const testing::Child::Link& link) {
    hOBJECT b = MakeObject(path);
    link.Await();
    if (b == nullptr || InitNew(b, 1, 8, 16, 0x10000) != 0) return 1;
    if (Put(b, 2) != 0) return 2;
    link.Signal();
    link.Await();
    CloseMappedFile(b);
    return 0;
  });
  hOBJECT a = MakeObject(path);
  other.link().Signal();
  ASSERT_EQ(InitNew(a, 1, 8, 16, 0x10000), 0);
  ASSERT_EQ(other.link().Await(), 1);
  EXPECT_EQ(Data(a)->pHeader->Clients, 2u);
  EXPECT_EQ(GetRecord(a, Key(2).data(), nullptr), 0);
  other.link().Signal();
  EXPECT_EQ(other.Wait(), 0);
}

}  // namespace
}  // namespace velk
