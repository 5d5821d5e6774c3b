// The module as it ships has no kill points: with a plan to kill in the
// environment its calls complete, where the test build of the module dies
// of the same plan.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "support/child.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

using testing::RunInChild;

class KillPointsTest : public testing::ModuleTest {};

TEST_F(KillPointsTest, OnlyTheTestBuildOfTheModuleDiesOfACrashPlan) {
  const struct {
    const char* what;
    const char* file;
    bool killed;
  } modules[] = {{"the module", VELK_MODULE_FILE, false},
                 {"its test build", VELK_TESTING_MODULE_FILE, true}};
  // The first insertion, the first step of a split, and the read of a file.
  const char* const plans[] = {"journal.opened:1", "split.step:1", "load.read:1"};
  int round = 0;
  for (const auto& m : modules) {
    for (const char* plan : plans) {
      SCOPED_TRACE(std::string(m.what) + " with VELK_CRASH_AT=" + plan);
      const std::string path = DbPath("db" + std::to_string(round++));
      const int status = RunInChild([&] {
        setenv("VELK_CRASH_AT", plan, 1);
        if (host().LoadModule(m.file) != errOK) return 1;
        tavrin::VelkLedger db(host());
        if (db.SetMaxDatabaseSize(8 * 4096) < 0 || db.Complete() < 0 || db.SetFileName(path) < 0 ||
            db.InitNew(1, 8, 16, 4 * 4096) < 0)
          return 2;
        uint8_t data[16] = {};
        for (uint64_t i = 0; i < 600; ++i) {
          const uint64_t key = (i * 0x9E3779B97F4A7C15ull) | 1;
          std::memcpy(data, &key, sizeof key);
          if (db.UpdateRecord(key, data) < 0) return 3;
        }
        if (db.Save(path.c_str()) != errOK) return 4;
        tavrin::VelkLedger loaded(host());
        const std::string copy = path + ".copy";
        if (db.Save(copy.c_str()) != errOK || loaded.Complete() < 0 ||
            loaded.SetFileName(copy) < 0 || loaded.Load(copy.c_str()) != errOK)
          return 5;
        return 0;
      });
      EXPECT_EQ(status, m.killed ? -1 : 0);
    }
  }
}

}  // namespace
}  // namespace velk
