// The built module as the host meets it: its file, its one exported symbol,
// its metadata, and objects that close at the same moment in two processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "module/metadata.h"
#include "support/child.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/host.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

TEST(ModuleFile, CarriesItsMetadataRecord) {
  std::vector<uint8_t> bytes;
  std::string why;
  ASSERT_EQ(tavrin::Host::ReadModuleMetadata(VELK_MODULE_FILE, &bytes, &why), errOK) << why;
  ASSERT_EQ(bytes.size(), sizeof(ModuleMetadata));
  EXPECT_EQ(std::memcmp(bytes.data(), &kModuleMetadata, sizeof kModuleMetadata), 0);
}

TEST(ModuleFile, ExportsTheEntryPointAndNothingElse) {
  const std::string command = "nm -D --defined-only '" + std::string(VELK_MODULE_FILE) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    const size_t space = s.rfind(' ');
    symbols.push_back(space == std::string::npos ? s : s.substr(space + 1));
  }
  const int status = pclose(pipe);
  if (status != 0 && symbols.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_EQ(symbols, std::vector<std::string>{"TavrinModuleEntry"});
}

class TwoProcessCloseTest : public testing::ModuleTest {};

// Of two objects in two processes that close at once, with save-on-close,
// exactly one is the last client and saves. A Save takes one cluster
// buffer from its host's heap: the processes' allocations during their
// closes count the Saves.
TEST_F(TwoProcessCloseTest, ExactlyOneSaves) {
  const std::string path = DbPath();
  ASSERT_EQ(host().LoadModule(VELK_MODULE_FILE), errOK);
  for (int round = 0; round < 10; ++round) {
    std::remove(path.c_str());
    auto open = [&]() -> std::unique_ptr<tavrin::VelkLedger> {
      auto db = std::make_unique<tavrin::VelkLedger>(host());
      if (db->SetFlags(DBF_SAVE_ON_CLOSE) < 0 || db->Complete() < 0 || db->SetFileName(path) < 0 ||
          db->InitNew(1, 8, 8, 0x4000) < 0)
        return nullptr;
      return db;
    };
    auto run = [&](const testing::Child::Link& link) -> int {
      auto db = open();
      if (db == nullptr) return 100;
      uint8_t data[8] = {1};
      if (db->UpdateRecord(static_cast<uint64_t>(getpid()), data) < 0) return 101;
      link.Signal();
      link.Await();  // both are attached: close at once
      const uint64_t before = host().stats().allocations;
      db.reset();
      return static_cast<int>(host().stats().allocations - before);
    };
    testing::Child a(run), b(run);
    ASSERT_EQ(a.link().Await(), 1);
    ASSERT_EQ(b.link().Await(), 1);
    a.link().Signal();
    b.link().Signal();
    const int saves = a.Wait() + b.Wait();
    EXPECT_EQ(saves, 1) << "round " << round;
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << "round " << round;
    if (f != nullptr) std::fclose(f);
  }
}

}  // namespace
}  // namespace velk
