// One image per file, however it is named and whoever names it: relative
// and absolute names, one relative name in two directories, two files whose
// regions' names collide, two lock namespaces, two environments. In each,
// every write acknowledged with 0 is in the file finally saved, or the
// write was refused with an error; no file gets another file's records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/registration.h"
#include "region/naming.h"
#include "support/child.h"
#include "support/client.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/host.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

using testing::Child;
namespace fs = std::filesystem;

constexpr uint32_t kDataSize = 16;
constexpr tDWORD kLimit = 1 << 22;

std::unique_ptr<tavrin::VelkLedger> Open(tavrin::Host& host, const std::string& path,
                                         bool create = true) {
  return testing::OpenClient(host, path, kLimit, 0, kDataSize, create);
}

// The RecordID of the test's key k: spread over every cluster, so that no
// write of a test is evicted from a full cluster.
uint64_t RecordID(uint64_t k) { return k * 0x9E3779B97F4A7C15u; }

tERROR Put(tavrin::VelkLedger& db, uint64_t k) {
  return db.UpdateRecord(RecordID(k), testing::KeyPayload(k, kDataSize).data());
}

// Runs `body` in a child whose working directory is `dir`.
int InDirectory(const std::string& dir, const std::function<int()>& body) {
  return testing::RunInChild([&] { return chdir(dir.c_str()) != 0 ? 90 : body(); });
}

class OneImageTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
  }

  // Checks, once no image of it is left, that the file at `path` holds each
  // of `held` and none of `foreign`, and loads whole.
  void ExpectFileHolds(const std::string& path, const std::vector<uint64_t>& held,
                       const std::vector<uint64_t>& foreign) {
    SCOPED_TRACE(path);
    auto db = Open(host(), path, false);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->Load(path.c_str()), errOK);
    std::vector<uint8_t> out(kDataSize);
    for (uint64_t key : held) {
      EXPECT_EQ(db->GetRecord(RecordID(key), out.data()), errOK) << "acknowledged key " << key;
      EXPECT_EQ(out, testing::KeyPayload(key, kDataSize)) << key;
    }
    for (uint64_t key : foreign)
      EXPECT_EQ(db->GetRecord(RecordID(key), out.data()), errRECORD_NOT_FOUND)
          << "another file's key " << key;
  }
};

TEST_F(OneImageTest, ARelativeAndAnAbsoluteNameOfOneFileLoseNoWrite) {
  const std::string path = DbPath();
  EXPECT_EQ(InDirectory(tmpdir(),
                        [&] {
                          auto relative = Open(host(), "db");
                          auto absolute = Open(host(), path);
                          if (relative == nullptr || absolute == nullptr) return 1;
                          if (Put(*relative, 1) != errOK || Put(*absolute, 2) != errOK) return 2;
                          if (absolute->Save(path.c_str()) != errOK) return 3;
                          if (relative->Save("db") != errOK) return 4;
                          return 0;
                        }),
            0);
  ExpectFileHolds(path, {1, 2}, {});
}

TEST_F(OneImageTest, OneRelativeNameInTwoDirectoriesIsTwoFiles) {
  for (const char* dir : {"x", "y"}) fs::create_directory(tmpdir() + dir);
  Child x([&](const Child::Link& link) {
    if (chdir((tmpdir() + "x").c_str()) != 0) return 90;
    auto db = Open(host(), "db");
    if (db == nullptr || Put(*db, 1) != errOK) return 1;
    link.Signal();
    link.Await();  // y has saved
    return db->Save("db") == errOK ? 0 : 2;
  });
  ASSERT_EQ(x.link().Await(), 1);
  EXPECT_EQ(InDirectory(tmpdir() + "y",
                        [&] {
                          auto db = Open(host(), "db");
                          if (db == nullptr || Put(*db, 2) != errOK) return 1;
                          return db->Save("db") == errOK ? 0 : 2;
                        }),
            0);
  x.link().Signal();
  EXPECT_EQ(x.Wait(), 0);
  ExpectFileHolds(tmpdir() + "x/db", {1}, {2});
  ExpectFileHolds(tmpdir() + "y/db", {2}, {1});
}

// Two files whose regions' names collide: the second is refused while the
// first is open, and neither file gets the other's records.
TEST_F(OneImageTest, TwoFilesWhoseRegionNamesCollideNeverShareAnImage) {
  const std::string real = fs::canonical(tmpdir()).string() + "/";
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
  const std::string a_path = tmpdir() + pair.first;
  const std::string b_path = tmpdir() + pair.second;
  bool b_acknowledged = false;
  {
    auto a = Open(host(), a_path);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(*a, 1), errOK);
    auto b = Open(host(), b_path);
    EXPECT_EQ(b, nullptr) << "the second file joined the first one's image";
    if (b != nullptr) {
      b_acknowledged = Put(*b, 2) == errOK;
      EXPECT_EQ(b->Save(b_path.c_str()), errOK);
    }
    ASSERT_EQ(a->Save(a_path.c_str()), errOK);
  }
  ExpectFileHolds(a_path, {1}, {2});
  if (b_acknowledged || fs::exists(b_path))
    ExpectFileHolds(b_path, b_acknowledged ? std::vector<uint64_t>{2} : std::vector<uint64_t>{},
                    {1});
}

// A host of another lock namespace holds another lock: its client is
// refused the image, however busy both sides are.
TEST_F(OneImageTest, TwoLockNamespacesNeverWriteOneImage) {
  constexpr uint64_t kKeys = 3000;
  const std::string path = DbPath();
  const std::string other_namespace = lock_namespace() + ".other";
  auto a = Open(host(), path);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->Save(path.c_str()), errOK);
  // The child writes keys kKeys+1.. while this process writes 1..kKeys, each
  // under its own lock; it reports how many it was acknowledged.
  Child other([&](const Child::Link& link) {
    int status = 0;
    {
      tavrin::Host host(tavrin::HostOptions{other_namespace, 0});
      if (host.AttachModule(&ModuleEntry) != errOK) return 90;
      auto b = Open(host, path);
      link.Signal(b == nullptr ? 1 : 2);
      link.Await();
      uint64_t acknowledged = 0;
      if (b != nullptr) {
        for (uint64_t k = kKeys + 1; k <= 2 * kKeys; ++k) acknowledged += Put(*b, k) == errOK;
        if (b->Save(path.c_str()) != errOK) status = 1;
      }
      // None, all, or some of its writes acknowledged.
      link.Signal(acknowledged == 0 ? 1 : acknowledged == kKeys ? 2 : 3);
    }
    tavrin::Host::RemoveLockNamespace(other_namespace);
    return status;
  });
  const char opened = other.link().Await();
  EXPECT_EQ(opened, 1) << "a client under another lock joined the image";
  other.link().Signal();
  for (uint64_t k = 1; k <= kKeys; ++k) ASSERT_EQ(Put(*a, k), errOK);
  const char acknowledged = other.link().Await();
  EXPECT_EQ(other.Wait(), 0);
  tavrin::Host::RemoveLockNamespace(other_namespace);
  ASSERT_EQ(a->Save(path.c_str()), errOK);
  a.reset();
  std::vector<uint64_t> held;
  for (uint64_t k = 1; k <= kKeys; ++k) held.push_back(k);
  EXPECT_EQ(acknowledged, 1) << "writes under another lock were acknowledged";
  ASSERT_NE(acknowledged, 3) << "some of the other side's writes were refused, some not";
  if (acknowledged == 2)
    for (uint64_t k = kKeys + 1; k <= 2 * kKeys; ++k) held.push_back(k);
  ExpectFileHolds(path, held, {});
}

// A process whose environment names a runtime directory and one whose does
// not work on one image of one file.
TEST_F(OneImageTest, TwoEnvironmentsWorkOnOneImage) {
  const std::string path = DbPath();
  testing::TempDir runtime;
  auto a = Open(host(), path);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(Put(*a, 1), errOK);
  EXPECT_EQ(testing::RunInChild([&] {
              if (setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1) != 0) return 90;
              auto b = Open(host(), path);
              if (b == nullptr || Put(*b, 2) != errOK) return 1;
              return b->Save(path.c_str()) == errOK ? 0 : 2;
            }),
            0);
  ASSERT_EQ(a->Save(path.c_str()), errOK);
  a.reset();
  ExpectFileHolds(path, {1, 2}, {});
}

}  // namespace
}  // namespace velk
