// Processes killed inside every record operation, at the journal's kill
// points (platform/crash_point.h) and at random moments; a fresh process
// then checks that the operation happened whole or not at all.
//
// VELK_CRASH_LONG=1 runs thirteen times the random kills; the figures are
// printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/checker.h"
#include "module/registration.h"
#include "platform/crash_point.h"
#include "store/database.h"
#include "support/child.h"
#include "support/module_test.h"
#include "tavrin/errors.h"
#include "tavrin/velkledger.h"

namespace velk {
namespace {

using testing::Child;
using testing::RunInChild;

constexpr uint32_t kDataSize = 16;  // 32-byte records, 127 to a cluster
constexpr uint32_t kPerCluster = 127;
constexpr uint32_t kDay = 20000;
using Records = std::map<uint64_t, std::vector<uint8_t>>;

bool LongRun() { return std::getenv("VELK_CRASH_LONG") != nullptr; }

std::vector<uint8_t> Payload(uint64_t key, uint64_t version) {
  std::vector<uint8_t> d(kDataSize);
  std::memcpy(d.data(), &key, 8);
  std::memcpy(d.data() + 8, &version, 8);
  return d;
}

// What an operation starts from and does; every key of a database's first
// cluster has top bits 0 unless the operation spreads them.
enum class Op { kInsert, kDelete, kUpdate, kSplit, kClear, kEvict, kCompact };

struct Case {
  const char* what;
  Op op;
  std::vector<const char*> points;
};

class JournalCrashTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    host().SetClockDay(kDay);
    ASSERT_EQ(host().AttachModule(&ModuleEntry), errOK);
  }

  // A split's database starts at half its limit, the others at theirs.
  std::unique_ptr<tavrin::VelkLedger> Open(const std::string& path, tDWORD limit,
                                           tDWORD flags = 0) {
    auto db = std::make_unique<tavrin::VelkLedger>(host());
    if (db->status() < 0 || db->SetMaxDatabaseSize(limit) < 0 || db->SetFlags(flags) < 0 ||
        db->SetMaxAgeDays(30) < 0 || db->Complete() < 0 || db->SetFileName(path) < 0 ||
        db->InitNew(1, 8, kDataSize, limit == 8 * 4096 ? 4 * 4096 : limit) < 0)
      return nullptr;
    return db;
  }
  static Records Enum(tavrin::VelkLedger& db) {
    Records r;
    uint64_t key = 0;
    std::vector<uint8_t> data(kDataSize);
    for (tDWORD i = 0; db.EnumRecords(i, &key, data.data()) >= 0; ++i) r[key] = data;
    return r;
  }

  static tDWORD LimitOf(Op op) {
    switch (op) {
      case Op::kSplit:
        return 8 * 4096;
      case Op::kEvict:
        return 4096;
      default:
        return 4 * 4096;
    }
  }

  // The database an operation starts from.
  static bool Prepare(tavrin::VelkLedger& db, Op op) {
    if (op == Op::kSplit || op == Op::kEvict) {
      // Two clusters (split) or one (evict) full; the insertion below lands
      // in a full one.
      const uint32_t clusters = op == Op::kSplit ? 4 : 1;
      for (uint32_t c = 0; c < clusters; ++c)
        for (uint32_t i = 0; i < kPerCluster; ++i) {
          const uint64_t key = (uint64_t{c} << 62) | (uint64_t{i & 1} << 61) | (i << 8);
          if (db.UpdateRecord(key, Payload(key, 1).data()) < 0) return false;
        }
      return true;
    }
    // One cluster of a four-cluster image: keys share their top bits.
    for (uint64_t i = 0; i < 120; ++i) {
      const uint64_t key = i << 8;
      if (db.UpdateRecord(key, Payload(key, 1).data()) < 0) return false;
    }
    return true;
  }
  // Runs the operation; its result.
  tERROR Run(tavrin::VelkLedger& db, Op op, const std::string& path) {
    switch (op) {
      case Op::kInsert:
        return db.UpdateRecord(0x101, Payload(0x101, 2).data());
      case Op::kDelete:
        return db.DeleteRecord(0x200);
      case Op::kUpdate:
        return db.UpdateRecord(0x4000, Payload(0x4000, 2).data());
      case Op::kSplit:
      case Op::kEvict:
        return db.UpdateRecord(0x8000, Payload(0x8000, 2).data());
      case Op::kClear:
        return db.ClearDatabase();
      case Op::kCompact:
        host().SetClockDay(kDay + 100);  // every record is older than 30 days
        if (db.SetFlags(DBF_COMPACT_ON_SAVE) < 0) return errGENERIC_FAILURE;
        return db.Save((path + ".saved").c_str());
    }
    return errGENERIC_FAILURE;
  }

  // The states the image may be in after the operation: before it, after
  // it, and for an insertion at the limit, after its eviction without the
  // record (the eviction is a step of its own).
  std::vector<Records> Outcomes(Op op) {
    std::vector<Records> outcomes;
    const std::string path = DbPath("model" + std::to_string(models_++));
    auto db = Open(path, LimitOf(op));
    if (db == nullptr || !Prepare(*db, op)) return outcomes;
    outcomes.push_back(Enum(*db));
    host().SetClockDay(kDay);
    if (Run(*db, op, path) < 0) return {};
    host().SetClockDay(kDay);
    // Compaction removes every record (all are older than 30 days then);
    // the model's own object may still serve the day it cached.
    outcomes.push_back(op == Op::kCompact ? Records{} : Enum(*db));
    if (op == Op::kEvict) {
      Records evicted = outcomes.back();
      evicted.erase(0x8000);
      outcomes.push_back(evicted);
    }
    return outcomes;
  }

  // In a fresh process: the next locker is told of the death, the image is
  // sound and in one of `outcomes`, and a Save and a Load give it back.
  // 0 when all holds, else what failed (printed).
  int Check(const std::string& path, tDWORD limit, const std::vector<Records>& outcomes,
            bool expect_death) {
    return RunInChild([&] {
      ClearLines();
      auto db = Open(path, limit);
      if (db == nullptr) return 10;
      // The first lock (InitNew's) was told, and finished the operation.
      if (expect_death && CountLines("velk\tFinished operation") != 1) {
        for (const auto& line : lines())
          if (line.level <= 400) std::fprintf(stderr, "%s\n", line.text.c_str());
        return 11;
      }
      const DatabaseData* d = Data(db->handle());
      const std::string problem = VerifyImage(d->pMappingView, d->MappedSize);
      if (!problem.empty()) {
        std::fprintf(stderr, "checker: %s\n", problem.c_str());
        return 12;
      }
      const Records now = Enum(*db);
      bool known = false;
      for (const Records& r : outcomes) known = known || r == now;
      if (!known) {
        std::fprintf(stderr, "%zu records, in no outcome\n", now.size());
        return 13;
      }
      const std::string copy = path + ".copy";
      if (db->Save(copy.c_str()) != errOK) return 14;
      auto loaded = std::make_unique<tavrin::VelkLedger>(host());
      if (loaded->Complete() < 0 || loaded->SetFileName(copy) < 0 || loaded->Load(copy.c_str()) < 0)
        return 15;
      return Enum(*loaded) == now ? 0 : 16;
    });
  }

  int models_ = 0;
  int databases_ = 0;
};

TEST_F(JournalCrashTest, EveryOperationKilledAtEveryPointIsWholeOrAbsent) {
  const Case cases[] = {
      {"insertion",
       Op::kInsert,
       {"journal.opened", "shift.staged", "shift.moved", "insert.placed", "journal.closing"}},
      {"deletion",
       Op::kDelete,
       {"journal.opened", "shift.staged", "shift.moved", "journal.closing"}},
      {"update in place", Op::kUpdate, {"journal.opened", "place.written", "journal.closing"}},
      {"split",
       Op::kSplit,
       {"journal.opened", "split.header_half", "split.header", "split.step", "split.high_done",
        "insert.placed", "journal.closing"}},
      {"clear", Op::kClear, {"journal.opened", "clear.half", "journal.closing"}},
      {"eviction", Op::kEvict, {"journal.opened", "compact.copied", "journal.closing"}},
      {"compaction", Op::kCompact, {"journal.opened", "journal.closing"}},
  };
  // Every pass of every point: about 160 kills, under two seconds.
  const unsigned max_passes = 100000;
  int kills = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Records> outcomes = Outcomes(c.op);
    ASSERT_GE(outcomes.size(), 2u);
    EXPECT_NE(outcomes[0], outcomes[1]);
    for (const char* point : c.points) {
      int reached = 0;
      for (unsigned pass = 1; pass <= max_passes; ++pass) {
        SCOPED_TRACE(std::string(point) + ":" + std::to_string(pass));
        const std::string path = DbPath("db" + std::to_string(databases_++));
        const tDWORD limit = LimitOf(c.op);
        auto db = Open(path, limit);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(Prepare(*db, c.op));
        const std::string plan = std::string(point) + ":" + std::to_string(pass);
        const int status = RunInChild([&] {
          auto mine = Open(path, limit);
          if (mine == nullptr) return 1;
          setenv("VELK_CRASH_AT", plan.c_str(), 1);
          platform::ReadCrashPlan();
          if (Run(*mine, c.op, path) >= 0) return 0;
          for (const auto& line : lines())
            if (line.level <= 600) std::fprintf(stderr, "%s\n", line.text.c_str());
          return 2;
        });
        ASSERT_TRUE(status == -1 || status == 0) << status;
        if (status == 0) break;  // the point is passed fewer times
        ++kills;
        ++reached;
        EXPECT_EQ(Check(path, limit, outcomes, true), 0);
        if (HasFailure()) return;
      }
      EXPECT_GT(reached, 0) << point << " is never passed";
    }
  }
  std::printf("crash: %d processes killed at kill points; every image whole\n", kills);
}

// A busy client putting, deleting and now and then clearing, killed at a
// random moment. It writes what it does to shared memory: before a call the
// operation, after it the acknowledgement.
struct Log {
  uint64_t op;  // 1 put, 2 delete, 3 clear
  uint64_t key;
  uint64_t value;
  uint64_t begun;       // calls begun
  uint64_t done;        // calls returned
  uint64_t state[512];  // the acknowledged value of each key, 0: absent
};

TEST_F(JournalCrashTest, BusyClientsKilledAtRandomLoseNothingAcknowledged) {
  const int runs = LongRun() ? 2000 : 150;
  void* shared =
      mmap(nullptr, sizeof(Log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  Log* log = static_cast<Log*>(shared);
  std::mt19937_64 rng(1234);
  const tDWORD limit = 64 * 4096;
  int died_holding = 0;
  const std::string path = DbPath();
  auto db = Open(path, limit);
  ASSERT_NE(db, nullptr);
  std::memset(log, 0, sizeof *log);
  // On a loaded machine a client may be killed outside its operations every
  // time: more runs then, until one dies inside.
  int run = 0;
  for (; run < runs || (died_holding == 0 && run < 20 * runs); ++run) {
    SCOPED_TRACE(run);
    const uint64_t seed = rng();
    Child client([&](const Child::Link& link) {
      auto mine = Open(path, limit);
      if (mine == nullptr) return 1;
      std::mt19937_64 r(seed);
      link.Signal();
      for (uint64_t n = 1;; ++n) {
        const uint64_t pick = r() % 1000;
        const uint64_t slot = r() % 512;
        // Keys spread over the top bits, so that the image splits.
        const uint64_t key = (slot * 0x9E3779B97F4A7C15ull) | 1;
        log->key = slot;
        log->op = pick < 2 ? 3 : pick < 350 ? 2 : 1;
        log->value = (seed << 16) ^ n;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        log->begun = n;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        tERROR e = 0;
        if (log->op == 1) e = mine->UpdateRecord(key, Payload(key, log->value).data());
        if (log->op == 2) e = mine->DeleteRecord(key);
        if (log->op == 3) e = mine->ClearDatabase();
        if (e < 0 && e != errRECORD_NOT_FOUND) return 3;
        if (log->op == 1) log->state[slot] = log->value;
        if (log->op == 2) log->state[slot] = 0;
        if (log->op == 3) std::memset(log->state, 0, sizeof log->state);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        log->done = n;
      }
    });
    ASSERT_EQ(client.link().Await(), 1);
    // Killed once it is busy: after its first call returned.
    for (int waited = 0; waited < 1000 && __atomic_load_n(&log->done, __ATOMIC_ACQUIRE) == 0;
         ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    client.Kill();

    // Fresh process: every acknowledged value is there; the call in flight
    // happened whole or not at all.
    const int status = RunInChild([&] {
      ClearLines();
      auto mine = Open(path, limit);
      if (mine == nullptr) return 10;
      const bool finished = CountLines("velk\tFinished operation") == 1;
      const DatabaseData* d = Data(mine->handle());
      if (!VerifyImage(d->pMappingView, d->MappedSize).empty()) return 12;
      const Records now = Enum(*mine);
      const bool in_flight = log->begun != log->done;
      bool before = true, after = in_flight;
      for (uint64_t slot = 0; slot < 512; ++slot) {
        const uint64_t key = (slot * 0x9E3779B97F4A7C15ull) | 1;
        const auto it = now.find(key);
        const uint64_t have = it == now.end() ? 0
                                              : Load32(it->second.data() + 8) |
                                                    uint64_t{Load32(it->second.data() + 12)} << 32;
        if (it != now.end() && it->second != Payload(key, have)) return 13;
        uint64_t want_after = log->state[slot];
        if (log->op == 3) want_after = 0;
        if (log->op != 3 && slot == log->key) want_after = log->op == 1 ? log->value : 0;
        before = before && have == log->state[slot];
        after = after && have == want_after;
      }
      if (now.size() > 512 || !(before || after)) return 14;
      return finished ? 100 : 101;
    });
    ASSERT_TRUE(status == 100 || status == 101) << status;
    if (status == 100) ++died_holding;
    // The client's acknowledged state now is what the image holds.
    const Records now = Enum(*db);
    std::memset(log->state, 0, sizeof log->state);
    for (const auto& [key, data] : now) {
      for (uint64_t slot = 0; slot < 512; ++slot)
        if (((slot * 0x9E3779B97F4A7C15ull) | 1) == key)
          std::memcpy(&log->state[slot], data.data() + 8, 8);
    }
    log->begun = log->done = 0;
  }
  EXPECT_GT(died_holding, 0);
  std::printf("crash: %d busy clients killed, %d inside an operation; nothing acknowledged lost\n",
              run, died_holding);
  munmap(shared, sizeof(Log));
}

// A process killed while it makes an image (InitNew's header, Load's file
// half read or unpacked): the next opener does not join the half-made image
// but starts from the file, or from a fresh image, and is its only client.
TEST_F(JournalCrashTest, KilledWhileMakingAnImageTheNextOpenerStartsFromTheFile) {
  struct Making {
    const char* point;
    bool from_file;  // Load of a saved file, else InitNew of none
  } cases[] = {{"load.read", true},
               {"load.unpacked", true},
               {"create.marked", true},
               {"create.marked", false}};
  int kills = 0;
  for (const Making& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.from_file ? " of Load" : " of InitNew"));
    const std::string path = DbPath("made" + std::to_string(databases_++));
    Records saved;
    if (c.from_file) {
      auto db = Open(path, LimitOf(Op::kInsert), DBF_CHECKSUM | DBF_SCRAMBLE);
      ASSERT_NE(db, nullptr);
      ASSERT_TRUE(Prepare(*db, Op::kInsert));
      saved = Enum(*db);
      ASSERT_EQ(db->Save(path.c_str()), errOK);
    }  // the region goes with its last holder
    auto make = [&](tavrin::VelkLedger& db) {
      if (c.from_file) return db.Load(path.c_str());
      if (db.SetFileName(path) < 0) return errGENERIC_FAILURE;
      return db.InitNew(1, 8, kDataSize, LimitOf(Op::kInsert));
    };
    const std::string plan = std::string(c.point) + ":1";
    const int status = RunInChild([&] {
      tavrin::VelkLedger mine(host());
      if (mine.SetMaxDatabaseSize(LimitOf(Op::kInsert)) < 0 || mine.Complete() < 0) return 1;
      setenv("VELK_CRASH_AT", plan.c_str(), 1);
      platform::ReadCrashPlan();
      return make(mine) < 0 ? 2 : 0;
    });
    ASSERT_EQ(status, -1) << "killed at " << c.point;
    ++kills;
    const int checked = RunInChild([&] {
      tavrin::VelkLedger next(host());
      if (next.SetMaxDatabaseSize(LimitOf(Op::kInsert)) < 0 || next.Complete() < 0) return 10;
      if (make(next) < 0) return 11;
      const DatabaseData* d = Data(next.handle());
      if (!VerifyImage(d->pMappingView, d->MappedSize).empty()) return 12;
      if (d->pHeader->Clients != 1) return 13;
      return Enum(next) == saved ? 0 : 14;
    });
    EXPECT_EQ(checked, 0);
  }
  std::printf("crash: %d processes killed while making an image; every next opener started clean\n",
              kills);
}

}  // namespace
}  // namespace velk
