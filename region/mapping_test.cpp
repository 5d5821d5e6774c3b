#include "region/mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/layout.h"
#include "module/methods.h"
#include "platform/section.h"
#include "region/naming.h"
#include "region/security.h"
#include "store/bookkeeping.h"
#include "store/comparator.h"
#include "store/records.h"
#include "support/child.h"
#include "support/module_host.h"
#include "support/module_test.h"
#include "tavrin/errors.h"

namespace velk {
namespace {

using testing::Child;
using testing::Key;
using testing::RunInChild;

// Put and Fill size their buffers by this, so they suit only images whose RecordDataSize is 16.
constexpr uint32_t kDataSize = 16;

// Record IDs are 8 bytes, the size the comparator accepts; a test that wants another size patches
// the header afterwards.
DatabaseHeader Fresh(uint32_t requested = 0x10000, uint32_t data_size = kDataSize,
                     uint32_t type = 1) {
  DatabaseHeader h;
  // The function returns a value, so gtest's ASSERT macros, which return nothing, cannot be used
  // here; a failure is recorded and the test goes on.
  EXPECT_TRUE(MakeFreshHeader(&h, 4096, type, 8, data_size, requested));
  return h;
}

class MappingTest : public testing::ModuleTest {
 protected:
  // The region's published name for the object's current section name.
  static std::string ObjectName(hOBJECT obj) {
    char name[128];
    EXPECT_EQ(platform::SectionObjectName(Data(obj)->SectionName, name, sizeof name, nullptr),
              errOK);
    return name;
  }
  static bool NameExists(const std::string& object_name) {
    const int fd = shm_open(object_name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  static tERROR Put(hOBJECT obj, uint64_t key, uint8_t fill) {
    std::vector<uint8_t> data(kDataSize, fill);
    return UpdateRecord(obj, Key(key).data(), data.data());
  }
  static int Fill(hOBJECT obj, uint64_t key) {
    std::vector<uint8_t> data(kDataSize);
    if (GetRecord(obj, Key(key).data(), data.data()) < 0) return -1;
    return data[0];
  }
};

// Writing from both sides shows that neither view is a private copy. The close of b must then
// lower the count that a sees and clear b's own fields.
TEST_F(MappingTest, TwoObjectsOfOneProcessShareTheImage) {
  hOBJECT a = MakeObject(DbPath());
  hOBJECT b = MakeObject(DbPath());
  const DatabaseHeader h = Fresh();
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  EXPECT_EQ(Data(a)->pHeader->Clients, 1u);
  EXPECT_EQ(Data(a)->MappedSize, h.DatabaseSize);
  ASSERT_EQ(OpenMappedFile(b), 0);
  EXPECT_EQ(Data(b)->pHeader->Clients, 2u);
  EXPECT_NE(Data(a)->pMappingView, Data(b)->pMappingView);  // two views, one image
  EXPECT_EQ(CountLines("velk\tOpenMappedFile: connected to MMF 'VELK", 500), 1);

  ASSERT_EQ(Put(a, 1, 0xA1), 0);
  EXPECT_EQ(Fill(b, 1), 0xA1);
  ASSERT_EQ(Put(b, 2, 0xB2), 0);
  EXPECT_EQ(Fill(a, 2), 0xB2);

  CloseMappedFile(b);
  EXPECT_EQ(Data(a)->pHeader->Clients, 1u);
  EXPECT_EQ(Data(b)->pHeader, nullptr);
  EXPECT_EQ(Data(b)->MappedSize, 0u);
}

TEST_F(MappingTest, ObjectsOfTwoProcessesShareTheImage) {
  const std::string path = DbPath();
  hOBJECT a = MakeObject(path);
  const DatabaseHeader h = Fresh();
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  ASSERT_EQ(Put(a, 10, 0x10), 0);

  // The exit codes 1 to 5 name the step that failed, and the parent sees them in Wait. The child
  // joins with an object of its own, so Clients must read 2.
  Child child([&](const Child::Link& link) {
    hOBJECT b = MakeObject(path);
    if (b == nullptr || OpenMappedFile(b) != 0) return 1;
    if (Data(b)->pHeader->Clients != 2) return 2;
    if (Fill(b, 10) != 0x10) return 3;
    if (Put(b, 20, 0x20) != 0) return 4;
    link.Signal();
    link.Await();  // the parent has written key 30
    if (Fill(b, 30) != 0x30) return 5;
    CloseMappedFile(b);
    return 0;
  });
  // Key 20 may be read only after this signal, as the child writes it just before signalling.
  ASSERT_EQ(child.link().Await(), 1);
  EXPECT_EQ(Fill(a, 20), 0x20);
  EXPECT_EQ(Data(a)->pHeader->Clients, 2u);
  ASSERT_EQ(Put(a, 30, 0x30), 0);
  child.link().Signal();
  // The child closes its object before it exits, so only after this wait is Clients sure to be
  // back at 1.
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(Data(a)->pHeader->Clients, 1u);
}

// One file gives one image, however it is named: relative to the working
// directory, absolute, through a link of its directory.
TEST_F(MappingTest, EveryNameOfOneFileJoinsItsOneImage) {
  std::filesystem::create_directory(tmpdir() + "dir");
  std::filesystem::create_directory_symlink(tmpdir() + "dir", tmpdir() + "link");
  testing::WorkingDirectory cwd(tmpdir());
  ASSERT_TRUE(cwd.ok());
  hOBJECT a = MakeObject("dir/db");
  const DatabaseHeader h = Fresh();
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  ASSERT_EQ(Put(a, 1, 0xA1), 0);
  uint32_t clients = 1;
  for (const std::string& name :
       {tmpdir() + "dir/db", std::string("./dir/../dir/db"), tmpdir() + "link/db"}) {
    hOBJECT b = MakeObject(name);
    ASSERT_EQ(OpenMappedFile(b), 0) << name;
    EXPECT_EQ(Data(b)->pHeader->Clients, ++clients) << name;
    EXPECT_EQ(Fill(b, 1), 0xA1) << name;
  }
}

// Two files of one relative name, in two working directories, are two
// databases: neither joins the other's image.
TEST_F(MappingTest, OneRelativeNameInTwoDirectoriesGivesTwoImages) {
  for (const char* dir : {"x", "y"}) std::filesystem::create_directory(tmpdir() + dir);
  const DatabaseHeader h = Fresh();
  const auto in = [&](const char* dir, const std::function<int()>& body) {
    return testing::RunInChild([&] { return chdir((tmpdir() + dir).c_str()) != 0 ? 9 : body(); });
  };
  Child x([&](const Child::Link& link) {
    if (chdir((tmpdir() + "x").c_str()) != 0) return 9;
    hOBJECT a = MakeObject("db");
    if (a == nullptr || CreateMappedFile(a, &h) != 0 || Put(a, 1, 0xA1) != 0) return 1;
    link.Signal();
    link.Await();
    CloseMappedFile(a);
    return 0;
  });
  ASSERT_EQ(x.link().Await(), 1);
  EXPECT_EQ(in("y",
               [&] {
                 hOBJECT b = MakeObject("db");
                 if (b == nullptr) return 1;
                 if (OpenMappedFile(b) == 0) return 2;  // x's image
                 if (CreateMappedFile(b, &h) != 0) return 3;
                 if (Data(b)->pHeader->Clients != 1) return 4;
                 if (Fill(b, 1) != -1) return 5;
                 CloseMappedFile(b);
                 return 0;
               }),
            0);
  x.link().Signal();
  EXPECT_EQ(x.Wait(), 0);
}

// Two files whose regions' names collide (one pair in four billion) are
// two databases: the second is refused, the first's image left as it is.
TEST_F(MappingTest, AFileWhoseRegionNameIsTakenByAnotherFileIsRefused) {
  const std::string real = std::filesystem::canonical(tmpdir()).string() + "/";
  std::unordered_map<std::string, std::string> seen;
  std::pair<std::string, std::string> pair;
  for (uint32_t i = 0; pair.first.empty() && i < 4000000; ++i) {
    const std::string name = "c" + std::to_string(i);
    const std::string identity = real + name;
    char section[16];
    ASSERT_TRUE(SectionNameOf(identity.data(), identity.size(), section, sizeof section));
    const auto [it, fresh] = seen.emplace(section, name);
    if (!fresh) pair = {it->second, name};
  }
  ASSERT_FALSE(pair.first.empty()) << "no two names share a section name";
  seen.clear();

  hOBJECT a = MakeObject(tmpdir() + pair.first);
  hOBJECT b = MakeObject(tmpdir() + pair.second);
  const DatabaseHeader h = Fresh();
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  ASSERT_EQ(Put(a, 1, 0xA1), 0);
  ClearLines();
  EXPECT_EQ(OpenMappedFile(b), errGENERIC_FAILURE);
  EXPECT_EQ(CreateMappedFile(b, &h), errGENERIC_FAILURE);
  EXPECT_STREQ(Data(b)->SectionName, Data(a)->SectionName);
  EXPECT_EQ(CountLines(std::string("velk\tMappedFile: region ") + Data(a)->SectionName +
                           " holds the image of another file (or one being made), not of " + real +
                           pair.second + ": it is not joined",
                       300),
            2);
  EXPECT_EQ(Data(b)->pHeader, nullptr);
  EXPECT_EQ(Data(b)->hSection, 0);
  EXPECT_EQ(Data(a)->pHeader->Clients, 1u);
  EXPECT_EQ(Fill(a, 1), 0xA1);
  CloseMappedFile(a);
  EXPECT_FALSE(NameExists(ObjectName(a)));
}

// A process whose host locks under another lock namespace holds another
// lock: it never joins an image made under this one.
TEST_F(MappingTest, AnImageMadeUnderAnotherLockNamespaceIsNotJoined) {
  const std::string path = DbPath();
  hOBJECT a = MakeObject(path);
  const DatabaseHeader h = Fresh();
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  ASSERT_EQ(Put(a, 1, 0xA1), 0);
  const std::string traced =
      "velk\tMappedFile: region " + std::string(Data(a)->SectionName) + " holds the image of ";
  EXPECT_EQ(testing::RunInChild([&] {
              int refusals = 0;
              testing::ModuleHost other(
                  lock_namespace() + ".other", 600, [&](hOBJECT, tDWORD, const std::string& line) {
                    refusals += line.find(traced) == 0 &&
                                line.find("under another lock") != std::string::npos;
                  });
              hOBJECT b = other.MakeObject(path);
              if (b == nullptr) return 1;
              if (OpenMappedFile(b) == 0) return 2;
              if (CreateMappedFile(b, &h) == 0) return 3;
              if (refusals != 2) return 4;
              return 0;
            }),
            0);
  EXPECT_EQ(Data(a)->pHeader->Clients, 1u);
  EXPECT_EQ(Fill(a, 1), 0xA1);
}

TEST_F(MappingTest, CreatingANameThatExistsJoinsWithoutWritingTheHeader) {
  hOBJECT a = MakeObject(DbPath());
  hOBJECT b = MakeObject(DbPath());
  const DatabaseHeader h = Fresh(0x10000, kDataSize, 1);
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  ASSERT_EQ(Put(a, 1, 1), 0);
  // Size, data size and type all differ from the first header, so a join that wrote any of them
  // into the live image would show up below.
  const DatabaseHeader other = Fresh(0x4000, 32, 9);
  ASSERT_EQ(CreateMappedFile(b, &other), 0);
  EXPECT_EQ(Data(b)->pHeader->Clients, 2u);
  EXPECT_EQ(Data(b)->pHeader->DatabaseType, 1u);
  EXPECT_EQ(Data(b)->pHeader->RecordDataSize, kDataSize);
  // Its view covers the size it asked for until it remaps.
  EXPECT_EQ(Data(b)->MappedSize, other.DatabaseSize);
  // The view was made for the 0x4000 request while the image was made for 0x10000, so the lookup
  // has to widen it before it can rely on the image's layout. Fill's 16-byte buffer is still
  // right, because the image kept its own RecordDataSize.
  EXPECT_EQ(Fill(b, 1), 1);  // the record call remaps first
  EXPECT_EQ(Data(b)->MappedSize, h.DatabaseSize);
  EXPECT_EQ(CountLines("(17)", 400), 1);  // the join's error number: EEXIST
}

// With an empty FileName, GetMappedFileName leaves SectionName empty and picks a unique temporary
// path, so two such objects have nothing in common to meet on.
TEST_F(MappingTest, AnUnnamedRegionBelongsToItsObject) {
  hOBJECT a = MakeObject("");
  hOBJECT b = MakeObject("");
  const DatabaseHeader h = Fresh();
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  EXPECT_STREQ(Data(a)->SectionName, "");
  ASSERT_EQ(Put(a, 1, 1), 0);
  ClearLines();
  // The unique temporary file was deleted as soon as its name was taken, so the fallback to a file
  // at szTempFile finds none either.
  EXPECT_EQ(OpenMappedFile(b), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tOpenMappedFile: CreateFile failed with error=0x", 600), 1);
  ASSERT_EQ(CreateMappedFile(b, &h), 0);
  EXPECT_EQ(Data(b)->pHeader->Clients, 1u);
  EXPECT_EQ(GetRecord(b, Key(1).data(), nullptr), errRECORD_NOT_FOUND);
}

TEST_F(MappingTest, TheLastCloseRemovesTheNameAndTheNextCreateStartsFresh) {
  hOBJECT a = MakeObject(DbPath());
  DatabaseHeader h = Fresh();
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  const std::string name = ObjectName(a);
  ASSERT_TRUE(NameExists(name));
  ASSERT_EQ(Put(a, 1, 1), 0);
  struct stat st;
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  CloseMappedFile(a);
  EXPECT_FALSE(NameExists(name));
  EXPECT_EQ(OpenMappedFile(a), errGENERIC_FAILURE);

  h.DatabaseType = 42;
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  EXPECT_EQ(Data(a)->pHeader->DatabaseType, 42u);
  EXPECT_EQ(Data(a)->pHeader->Clients, 1u);
  const uint8_t* bytes = Data(a)->pMappingView;
  // Nothing of the old image is left; only the new one's holder and what
  // it was made for are there.
  const auto kept = [](uint32_t i) {
    return (i >= kHolderTableAt && i < kHolderTableEnd) ||
           (i >= kLockTagAt && i < kLockTagAt + kLockTagSize) ||
           (i >= kIdentityAt && i < kIdentityEnd);
  };
  for (uint32_t i = sizeof(DatabaseHeader); i < h.DatabaseSize; ++i)
    if (!kept(i)) {
      ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
}

// Closing a detached object is allowed: it still returns 0 and traces its line, and the handle
// stays 0.
TEST_F(MappingTest, CloseTwiceChangesNothing) {
  hOBJECT a = MakeObject(DbPath());
  const DatabaseHeader h = Fresh();
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  EXPECT_EQ(CloseMappedFile(a), 0);
  ClearLines();
  EXPECT_EQ(CloseMappedFile(a), 0);
  EXPECT_EQ(CountLines("velk\tCloseMappedFile: ", 600), 1);
  EXPECT_EQ(Data(a)->hSection, 0);
}

TEST_F(MappingTest, AKilledHolderKeepsTheRegionOnlyWhileOthersLive) {
  const std::string path = DbPath();
  const DatabaseHeader h = Fresh();
  hOBJECT a = MakeObject(path);
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  ASSERT_EQ(Put(a, 1, 1), 0);
  const std::string name = ObjectName(a);

  // A second holder in a process that is killed: the region lives on.
  {
    Child child([&](const Child::Link& link) {
      hOBJECT b = MakeObject(path);
      if (b == nullptr || OpenMappedFile(b) != 0) return 1;
      link.Signal();
      // The child never returns from here, so its death comes without a CloseMappedFile and
      // nothing lowers Clients on its behalf.
      for (;;) pause();
    });
    ASSERT_EQ(child.link().Await(), 1);
    child.Kill();
  }
  EXPECT_EQ(Data(a)->pHeader->Clients, 2u);  // the dead one stays counted
  hOBJECT c = MakeObject(path);
  ASSERT_EQ(OpenMappedFile(c), 0);
  EXPECT_EQ(Fill(c, 1), 1);
  CloseMappedFile(c);
  CloseMappedFile(a);
  // Still one (dead) client, but no holder: the name is gone.
  EXPECT_FALSE(NameExists(name));

  // Every holder killed: the name stays behind (unless another test's
  // create has swept it away meanwhile: it has no live holder), and the
  // next create starts a fresh image instead of joining the leftover.
  {
    Child child([&](const Child::Link& link) {
      hOBJECT b = MakeObject(path);
      if (b == nullptr || CreateMappedFile(b, &h) != 0) return 1;
      // Key 7 marks this image; its absence at the end proves that the next create did not join
      // it.
      if (Put(b, 7, 7) != 0) return 2;
      link.Signal();
      for (;;) pause();
    });
    // The kill must wait until the child has created the region and written its record, or there
    // would be no leftover to examine.
    ASSERT_EQ(child.link().Await(), 1);
    child.Kill();
  }
  EXPECT_EQ(OpenMappedFile(a), errGENERIC_FAILURE);  // a leftover is not joined
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  EXPECT_EQ(Data(a)->pHeader->Clients, 1u);
  EXPECT_EQ(GetRecord(a, Key(7).data(), nullptr), errRECORD_NOT_FOUND);
}

TEST_F(MappingTest, ASegmentOthersCouldTamperWithIsRefused) {
  hOBJECT a = MakeObject(DbPath());
  GetMappedFileName(a);
  const std::string name = ObjectName(a);
  const DatabaseHeader h = Fresh();
  struct Case {
    const char* what;
    mode_t mode;
    bool foreign_owner;
  } cases[] = {
      {"writable by the group", 0660, false},
      {"readable by others", 0604, false},
      {"owned by another user", 0600, true},
  };
  for (const Case& c : cases) {
    if (c.foreign_owner && geteuid() != 0) continue;  // only root can give it away
    // A squatter's segment, with live holders so that it is not a leftover.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(ftruncate(fd, h.DatabaseSize + 0x100000), 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(fchown(fd, 12345, 12345), 0);
    }
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    ClearLines();
    EXPECT_EQ(OpenMappedFile(a), errGENERIC_FAILURE) << c.what;
    EXPECT_EQ(CreateMappedFile(a, &h), errGENERIC_FAILURE) << c.what;
    EXPECT_EQ(CountLines("CreateFileMapping failed with error=0x0000000D", 300), 1) << c.what;
    // Both the join and the create say whose file it is and what to do.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    const std::string told = "velk\tMappedFile: /dev/shm" + name + " belongs to uid " +
                             std::to_string(c.foreign_owner ? 12345 : geteuid()) + " with mode " +
                             mode + ", not to this user alone";
    EXPECT_EQ(CountLines(told, 300), 2) << c.what;
    EXPECT_EQ(CountLines("Remove it (its owner or root can)", 300), 2) << c.what;
    EXPECT_EQ(CountLines("XDG_RUNTIME_DIR"), 0) << "no environment makes another name";
    EXPECT_EQ(Data(a)->pHeader, nullptr);
    close(fd);
    shm_unlink(name.c_str());
  }
}

TEST_F(MappingTest, ARemapBeyondTheRegionFailsAndKeepsTheOldView) {
  hOBJECT a = MakeObject(DbPath());
  // Has to be set before the create, because the limit fixes the size of the region: 4096 +
  // 0x10000 = 0x11000 bytes here.
  Data(a)->MaxDatabaseSize = 0x10000;
  const DatabaseHeader h = Fresh(0x8000);
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  ASSERT_EQ(Put(a, 1, 1), 0);
  uint8_t* view = Data(a)->pMappingView;
  ClearLines();
  // Asks for 0x12000 bytes, one 4096-byte step past the region's 0x11000. The error 0x16 is 22,
  // EINVAL.
  EXPECT_EQ(RemapViewOfFile(a, 4096 + 0x10000 + 4096), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tExpandMappedFile: MapViewOfFile failed with error=0x00000016", 300),
            1);
  EXPECT_EQ(Data(a)->pMappingView, view);
  EXPECT_EQ(Data(a)->MappedSize, h.DatabaseSize);
  EXPECT_EQ(Fill(a, 1), 1);

  // Up to the maximum works, and the view moves.
  ASSERT_EQ(RemapViewOfFile(a, 4096 + 0x10000), 0);
  EXPECT_EQ(Data(a)->MappedSize, 4096u + 0x10000);
  EXPECT_EQ(Data(a)->pHeader, reinterpret_cast<DatabaseHeader*>(Data(a)->pMappingView));
}

// An image to be filled takes its clusters' bytes through the region: a
// joiner's view sees them at once, and nothing is written past the view.
TEST_F(MappingTest, AnImageToBeFilledTakesItsClustersThroughTheRegion) {
  hOBJECT a = MakeObject(DbPath());
  hOBJECT b = MakeObject(DbPath());
  Data(a)->MaxDatabaseSize = 0x10000;
  const DatabaseHeader h = Fresh(0x8000);
  ASSERT_EQ(CreateMappedFile(a, &h, ImageMode::kToBeFilled), 0);
  std::vector<uint8_t> cluster(h.ClusterSize, 0);
  Store32(cluster.data(), 1);
  StoreKey(cluster.data() + kClusterHeaderSize, 0x0123456789ABCDEFull);
  const uint32_t last = h.ClustersOffset + (h.ClusterCount - 1) * h.ClusterSize;
  ASSERT_EQ(FillImage(a, last, cluster.data(), h.ClusterSize), 0);
  MarkImageWhole(a);
  ASSERT_EQ(CreateMappedFile(b, &h), 0);
  EXPECT_EQ(Data(b)->pHeader->Clients, 2u);
  EXPECT_EQ(std::memcmp(Data(b)->pMappingView + last, cluster.data(), h.ClusterSize), 0);

  ClearLines();
  EXPECT_EQ(FillImage(a, last + 4, cluster.data(), h.ClusterSize), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tFillImage: ", 300), 2);  // the refusal and its reason
  EXPECT_EQ(std::memcmp(Data(b)->pMappingView + last, cluster.data(), h.ClusterSize), 0);
}

TEST_F(MappingTest, AJoinerWithALargerLimitIsBoundByTheCreatorsRegion) {
  hOBJECT a = MakeObject(DbPath());
  hOBJECT b = MakeObject(DbPath());
  Data(a)->MaxDatabaseSize = 0x8000;
  Data(b)->MaxDatabaseSize = 0x100000;
  const DatabaseHeader h = Fresh(0x8000);
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  ASSERT_EQ(OpenMappedFile(b), 0);
  // 0x11000 bytes are within b's own limit but beyond the region, which a sized for 0x8000 plus
  // 4096.
  EXPECT_EQ(RemapViewOfFile(b, 4096 + 0x10000), errGENERIC_FAILURE);
  EXPECT_EQ(Data(b)->MappedSize, h.DatabaseSize);
}

TEST_F(MappingTest, RecordCallsFollowAnImageThatAnotherProcessGrew) {
  const std::string path = DbPath();
  hOBJECT a = MakeObject(path);
  const DatabaseHeader h = Fresh(0x4000);  // four clusters of a 1 MiB region
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  // The key's top bits choose the cluster. With four clusters the top two bits, 01, put this
  // record in cluster 1.
  ASSERT_EQ(Put(a, 0x4000000000000000ull, 4), 0);

  // The child doubles the clusters by hand (cluster 3 moves to 7) and
  // writes a record into the new last cluster.
  ASSERT_EQ(RunInChild([&] {
              hOBJECT b = MakeObject(path);
              if (b == nullptr || OpenMappedFile(b) != 0) return 1;
              const uint32_t grown = h.DatabaseSize + 4 * 4096;
              if (RemapViewOfFile(b, grown) != 0) return 2;
              // Taken after the remap, since the remap replaces the view and an earlier pointer
              // would be stale.
              DatabaseHeader* g = Data(b)->pHeader;
              // With eight clusters the top three bits decide, and 0x40... starts with 010, so the
              // contents of cluster 1 move to cluster 2. Cluster 1 is then emptied, or the record
              // would exist twice.
              std::memmove(ClusterAt(g, 0) + 2 * 4096, ClusterAt(g, 0) + 4096, 4096);
              RecordsInCluster(ClusterAt(g, 1)) = 0;
              // Bits, mask and count must agree: 3 bits give 8 clusters and a mask of the three
              // highest bits, 0xE0000000. DatabaseSize grows with them, as other objects learn
              // from it that their views are too short.
              g->ClusterBits = 3;
              g->ClusterMask = 0xE0000000u;
              g->ClusterCount = 8;
              g->DatabaseSize = grown;
              for (uint32_t i = 3; i < 8; ++i) RecordsInCluster(ClusterAt(g, i)) = 0;
              // The top three bits of 0xF0... are 111, so this record goes to cluster 7, which
              // lies outside the view a still has.
              if (Put(b, 0xF000000000000000ull, 0xF0) != 0) return 3;
              CloseMappedFile(b);
              return 0;
            }),
            0);
  EXPECT_EQ(Data(a)->MappedSize, h.DatabaseSize);
  // The lookup has to notice the larger DatabaseSize and remap before it touches cluster 7;
  // reading through the old view would run past its end.
  EXPECT_EQ(Fill(a, 0xF000000000000000ull), 0xF0);
  EXPECT_EQ(Data(a)->MappedSize, h.DatabaseSize + 4 * 4096);
  EXPECT_EQ(Fill(a, 0x4000000000000000ull), 4);
}

TEST_F(MappingTest, ZeroFillChangesNoByteOnJoinOrRemap) {
  hOBJECT a = MakeObject(DbPath());
  hOBJECT b = MakeObject(DbPath());
  Data(b)->ZeroFill = 1;
  const DatabaseHeader h = Fresh(0x4000);
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  // Top bytes 0x00 to 0x31 share the top two bits 00, so all fifty records fall into the first of
  // the four clusters.
  for (uint64_t k = 0; k < 50; ++k) ASSERT_EQ(Put(a, k << 56, static_cast<uint8_t>(k)), 0);
  // Stray bytes past the records must survive too.
  Data(a)->pMappingView[h.DatabaseSize - 1] = 0x5A;
  std::vector<uint8_t> before(Data(a)->pMappingView, Data(a)->pMappingView + h.DatabaseSize);
  before[72] += 1;  // Clients, which the join raises
  // The name is live, so this is a join even though it goes through create; the ZeroFill of b must
  // not clear what a wrote.
  ASSERT_EQ(CreateMappedFile(b, &h), 0);
  ASSERT_EQ(RemapViewOfFile(b, h.DatabaseSize + 4096), 0);
  std::vector<uint8_t> after(Data(b)->pMappingView, Data(b)->pMappingView + h.DatabaseSize);
  // The holder table counts the join too; the rest is as it was.
  std::copy(after.begin() + kHolderTableAt, after.begin() + kHolderTableEnd,
            before.begin() + kHolderTableAt);
  EXPECT_EQ(after, before);
}

TEST_F(MappingTest, ZeroFillClearsANewRegion) {
  hOBJECT a = MakeObject(DbPath());
  Data(a)->ZeroFill = 1;
  const DatabaseHeader h = Fresh(0x4000);
  ASSERT_EQ(CreateMappedFile(a, &h), 0);
  // Clearing has to come before the header is copied in; done afterwards it would wipe the header
  // and this comparison would fail.
  EXPECT_EQ(std::memcmp(Data(a)->pMappingView, &h, sizeof h), 0);
}

TEST_F(MappingTest, AnImageOfAnotherRecordIDSizeIsNotKept) {
  hOBJECT a = MakeObject(DbPath());
  // Begins under another path and is renamed below, so that the first half runs with no other
  // object on a's name.
  hOBJECT keeper = MakeObject(DbPath("other"));
  DatabaseHeader h = Fresh();
  h.RecordIDSize = 16;
  // The comparator is chosen after the region exists, so the failure has to undo the create: no
  // view, no handle, and no name left for others to join.
  EXPECT_EQ(CreateMappedFile(a, &h), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tAssignRecordCompareFunc: incompatible RecordID size (16)", 300), 1);
  EXPECT_EQ(CountLines("velk\tCreateMappedFile: AssignRecordCompareFunc failed", 300), 1);
  EXPECT_EQ(Data(a)->pHeader, nullptr);
  EXPECT_EQ(Data(a)->hSection, 0);
  EXPECT_FALSE(NameExists(ObjectName(a)));

  // Joining a live image: Clients is back where it was.
  const DatabaseHeader good = Fresh();
  SetFileName(keeper, DbPath());
  ASSERT_EQ(CreateMappedFile(keeper, &good), 0);
  // Spoils the live image in place, so the open finds a region to join and fails only at the
  // comparator.
  Data(keeper)->pHeader->RecordIDSize = 16;
  EXPECT_EQ(OpenMappedFile(a), errGENERIC_FAILURE);
  EXPECT_EQ(CountLines("velk\tOpenMappedFile: AssignRecordCompareFunc failed", 300), 1);
  // The failed join must take back its own count, or the keeper would share its region with a
  // client that does not exist.
  EXPECT_EQ(Data(keeper)->pHeader->Clients, 1u);
  Data(keeper)->pHeader->RecordIDSize = 8;
}

// Needs no object or module, hence a plain TEST. The attributes are read before the block is
// freed, and null is accepted by both the getter and the free, giving null and 0.
TEST(SectionSecurity, TheBlockIsOwnerOnly) {
  SectionSecurity* s = CreateSectionSecurity(0, 0x10000000);
  ASSERT_NE(s, nullptr);
  const platform::SectionAccess* a = GetSectionSecurityAttributes(s);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->mode, 0600u);
  EXPECT_EQ(a->owner, geteuid());
  EXPECT_EQ(FreeSectionSecurity(s), 1u);
  EXPECT_EQ(FreeSectionSecurity(nullptr), 0u);
  EXPECT_EQ(GetSectionSecurityAttributes(nullptr), nullptr);
}

// A temporary file left at a database's temporary path (one the sweep could
// not remove) is used as an image only when it is one: anything else is
// refused, traced, and the object makes its own region.
TEST_F(MappingTest, ATemporaryFileThatIsNoSoundImageIsNotAdopted) {
  hOBJECT a = MakeObject(DbPath());
  // Must come before the file is planted: computing the name sweeps the temporary directory and
  // would delete it.
  ASSERT_EQ(GetMappedFileName(a), 0);
  const std::string planted = Data(a)->szTempFile;
  const DatabaseHeader h = Fresh();
  // A header followed by zeros is a sound image with empty clusters, so each refusal below is due
  // to the one thing its case spoils.
  std::vector<uint8_t> image(h.DatabaseSize, 0);
  std::memcpy(image.data(), &h, sizeof h);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* trace;
  } cases[] = {
      {"not a database", [](std::vector<uint8_t>& f) { std::memset(f.data(), 'x', 80); },
       "is no database image (header or size)"},
      {"shorter than its DatabaseSize", [](std::vector<uint8_t>& f) { f.resize(f.size() - 4096); },
       "is no database image (header or size)"},
      {"a cluster claiming more than it holds",
       [&](std::vector<uint8_t>& f) { Store32(f.data() + h.ClustersOffset, 100000); },
       "is no sound image (cluster 0 holds 100000 records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = image;
    c.spoil(bytes);
    const int fd = open(planted.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    // The sweep cannot remove what an immutable directory holds.
    const int dir = open(tmpdir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    int flags = 0;
    // Some file systems do not support this request; the case cannot be staged there, so the test
    // is skipped.
    if (ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0) {
      close(dir);
      GTEST_SKIP() << "the file system keeps no inode flags";
    }
    // Kept so that the directory gets back exactly the flags it had.
    const int plain = flags;
    flags |= FS_IMMUTABLE_FL;
    // Setting the immutable flag needs a privilege that ordinary users lack.
    if (ioctl(dir, FS_IOC_SETFLAGS, &flags) != 0) {
      close(dir);
      GTEST_SKIP() << "no right to make a directory immutable";
    }
    ClearLines();
    EXPECT_EQ(OpenMappedFile(a), errGENERIC_FAILURE);
    EXPECT_EQ(CountLines(planted + " " + c.trace, 300), 1);
    EXPECT_EQ(Data(a)->pHeader, nullptr);
    // Has to be lifted before the close and the unlink, since nothing can be removed from an
    // immutable directory.
    ioctl(dir, FS_IOC_SETFLAGS, &plain);
    close(dir);
    CloseMappedFile(a);
    unlink(planted.c_str());
  }
}

}  // namespace
}  // namespace velk
