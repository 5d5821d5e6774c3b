// Processes killed inside every record operation, at the journal's kill
// points (platform/crash_point.h) and at random moments; a fresh process, or
// a holder that goes on after another database's client took the lock
// first, then checks that the operation happened whole or not at all.
//
// VELK_CRASH_LONG=1 runs 2,000 random kills in each random test instead of
// 150 and 200; the figures are printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// Every operation with every kill point it passes.
const std::vector<Case>& KillPointCases() {
  static const std::vector<Case> cases = {
      {"insertion",
       Op::kInsert,
       {"journal.opened", "shift.staged", "shift.moved", "insert.placed", "journal.closing"}},
      {"deletion", Op::kDelete, {"journal.opened", "delete.moved", "journal.closing"}},
      {"update in place", Op::kUpdate, {"journal.opened", "place.written", "journal.closing"}},
      {"split",
       Op::kSplit,
       {"journal.opened", "split.header_half", "split.header", "split.step", "split.high_done",
        "insert.placed", "journal.closing"}},
      {"clear", Op::kClear, {"journal.opened", "clear.half", "journal.closing"}},
      {"eviction", Op::kEvict, {"journal.opened", "compact.copied", "journal.closing"}},
      {"compaction", Op::kCompact, {"journal.opened", "journal.closing"}},
  };
  return cases;
}

// The one who takes the lock first after a client of a database was killed
// inside an operation, and so is told of the death: a process that works on
// another database, or that loads a file that is not there.
struct NextLocker {
  const char* what;
  bool other_database;  // else a Load of a missing file
};
constexpr NextLocker kNextLockers[] = {{"a client of another database", true},
                                       {"a Load of a missing file", false}};

// Who of the killed client's database locks first after the next locker:
// the holder that had it open all along, with a record call, a Save or its
// close (saving on close as the last client), or a process that opens it
// now (InitNew joins the image). The lock tells none of them of the death.
enum class GoesOn { kHolderCalls, kHolderSaves, kHolderCloses, kNewOpener };

// What follows a kill on a database.
struct Sequel {
  const NextLocker& next;
  GoesOn goes_on;
  const char* what;
};
const Sequel kSequels[] = {
    {kNextLockers[0], GoesOn::kHolderCalls, "the holder's record call"},
    {kNextLockers[1], GoesOn::kHolderCalls, "the holder's record call"},
    {kNextLockers[0], GoesOn::kHolderSaves, "the holder's Save"},
    {kNextLockers[0], GoesOn::kHolderCloses, "the holder's close, saving"},
    {kNextLockers[0], GoesOn::kNewOpener, "a new opener"},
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

  // The database an operation starts from. Every record's data differs
  // from its neighbours' in both halves, so that a record moved in part
  // shows.
  static bool Prepare(tavrin::VelkLedger& db, Op op) {
    if (op == Op::kSplit || op == Op::kEvict) {
      // Two clusters (split) or one (evict) full; the insertion below lands
      // in a full one.
      const uint32_t clusters = op == Op::kSplit ? 4 : 1;
      for (uint32_t c = 0; c < clusters; ++c)
        for (uint32_t i = 0; i < kPerCluster; ++i) {
          const uint64_t key = (uint64_t{c} << 62) | (uint64_t{i & 1} << 61) | (i << 8);
          if (db.UpdateRecord(key, Payload(key, key + 1).data()) < 0) return false;
        }
      return true;
    }
    // One cluster of a four-cluster image: keys share their top bits.
    for (uint64_t i = 0; i < 120; ++i) {
      const uint64_t key = i << 8;
      if (db.UpdateRecord(key, Payload(key, key + 1).data()) < 0) return false;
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

  // In a fresh process: its first lock finishes the operation a killed
  // client left (`expect_death`), the image is sound and in one of
  // `outcomes`, and a Save and a Load give it back. 0 when all holds, else
  // what failed (printed).
  int Check(const std::string& path, tDWORD limit, const std::vector<Records>& outcomes,
            bool expect_death) {
    return RunInChild([&] {
      ClearLines();
      auto db = Open(path, limit);
      if (db == nullptr) return 10;
      // The first lock (InitNew's) finished the operation, told of the
      // death or not.
      if (expect_death && CountLines("velk\tFinished operation") != 1) {
        for (const auto& line : lines())
          if (line.level <= 400) std::fprintf(stderr, "%s\n", line.text.c_str());
        return 11;
      }
      const DatabaseData* d = Data(db->handle());
      const std::string problem = testing::ImageProblem(d->pMappingView, d->MappedSize);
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

  // In a child: a client of the database at `path` runs the operation,
  // killed at the `pass`-th pass of `point`. -1 when it was killed, 0 when
  // it returned (the point is passed fewer times), else what failed.
  int KillInside(const std::string& path, Op op, const char* point, unsigned pass) {
    const std::string plan = std::string(point) + ":" + std::to_string(pass);
    return RunInChild([&] {
      auto mine = Open(path, LimitOf(op));
      if (mine == nullptr) return 1;
      setenv("VELK_CRASH_AT", plan.c_str(), 1);
      platform::ReadCrashPlan();
      if (Run(*mine, op, path) >= 0) return 0;
      for (const auto& line : lines())
        if (line.level <= 600) std::fprintf(stderr, "%s\n", line.text.c_str());
      return 2;
    });
  }

  // In a child: the next locker takes the lock, works and goes. 0 when it
  // did what it came for.
  int TakeLockFirst(const NextLocker& next) {
    return RunInChild([&] {
      if (next.other_database) {
        auto other = Open(DbPath("other"), 4 * 4096);
        if (other == nullptr) return 30;
        return other->UpdateRecord(7, Payload(7, 1).data()) == errOK ? 0 : 31;
      }
      tavrin::VelkLedger loader(host());
      if (loader.Complete() < 0) return 32;
      const std::string missing = DbPath("missing");
      if (loader.SetFileName(missing) < 0) return 33;
      return loader.Load(missing.c_str()) < 0 ? 0 : 34;
    });
  }

  // The records of an object, each key once in `keys` as EnumRecords gave it.
  static Records EnumKeys(tavrin::VelkLedger& db, std::vector<uint64_t>* keys) {
    Records r;
    uint64_t key = 0;
    std::vector<uint8_t> data(kDataSize);
    for (tDWORD i = 0; db.EnumRecords(i, &key, data.data()) >= 0; ++i) {
      keys->push_back(key);
      r[key] = data;
    }
    return r;
  }

  // The file at `path` loads (a copy under another name, so that it is
  // read and not joined), its image is sound and no key is there twice. Its
  // records in *records; 0 when all holds, else what failed (printed).
  int CheckFile(const std::string& path, Records* records) {
    const std::string copy = path + ".copy";
    std::error_code error;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) return 23;
    tavrin::VelkLedger loaded(host());
    if (loaded.Complete() < 0 || loaded.SetFileName(copy) < 0 || loaded.Load(copy.c_str()) != errOK)
      return 24;
    const DatabaseData* l = Data(loaded.handle());
    const std::string problem = testing::ImageProblem(l->pMappingView, l->MappedSize);
    if (!problem.empty()) {
      std::fprintf(stderr, "checker, loaded file: %s\n", problem.c_str());
      return 25;
    }
    std::vector<uint64_t> keys;
    *records = EnumKeys(loaded, &keys);
    return keys.size() == records->size() ? 0 : 26;
  }

  // A holder of the database at `path` goes on after a client of it was
  // killed: its image is sound, no key is there twice, and the file it then
  // saves verifies and loads back the same records. The records in *now,
  // the "Finished operation" lines of its first call in *finished; 0 when
  // all holds, else what failed (printed).
  int HolderGoesOn(tavrin::VelkLedger& holder, const std::string& path, Records* now,
                   int* finished) {
    ClearLines();
    DatabaseData* d = Data(holder.handle());
    std::vector<uint64_t> keys;
    *now = EnumKeys(holder, &keys);
    *finished = CountLines("velk\tFinished operation");
    const std::string problem = testing::ImageProblem(d->pMappingView, d->MappedSize);
    if (!problem.empty()) {
      std::fprintf(stderr, "checker, holder's image: %s\n", problem.c_str());
      return 20;
    }
    if (keys.size() != now->size()) return 21;
    if (holder.Save(path.c_str()) != errOK) return 22;
    Records saved;
    const int file = CheckFile(path, &saved);
    if (file != 0) return file;
    return saved == *now ? 0 : 27;
  }

  int models_ = 0;
  int databases_ = 0;
};

TEST_F(JournalCrashTest, EveryOperationKilledAtEveryPointIsWholeOrAbsent) {
  // Every pass of every point: about 160 kills, under two seconds.
  const unsigned max_passes = 100000;
  int kills = 0;
  for (const Case& c : KillPointCases()) {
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
        const int status = KillInside(path, c.op, point, pass);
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

// A message receiver that calls back into the database from inside an
// operation, on the operation's own thread (the lock is recursive): the
// journal is marked then by a live operation, which the call must leave to
// finish itself. Here a test hook at every kill point stands for the
// receiver.
struct CallBack {
  const char* point;
  tavrin::VelkLedger* same;   // the operation's own object; null: not called
  tavrin::VelkLedger* other;  // another object of the same image
  int calls;
  bool failed;
};

void CallBackInside(const char* name, void* context) {
  auto* c = static_cast<CallBack*>(context);
  if (c->calls != 0 || std::strcmp(name, c->point) != 0) return;
  ++c->calls;
  uint8_t data[kDataSize];
  for (tavrin::VelkLedger* db : {c->same, c->other}) {
    if (db == nullptr) continue;
    const tERROR r = db->GetRecord(0x100, data);
    if (r < 0 && r != errRECORD_NOT_FOUND) c->failed = true;
  }
}

TEST_F(JournalCrashTest, AReceiverCallingBackInsideAnOperationLeavesItToFinish) {
  for (const Case& c : KillPointCases()) {
    SCOPED_TRACE(c.what);
    const std::vector<Records> outcomes = Outcomes(c.op);
    ASSERT_GE(outcomes.size(), 2u);
    for (const char* point : c.points) {
      SCOPED_TRACE(point);
      const std::string path = DbPath("db" + std::to_string(databases_++));
      auto other = Open(path, LimitOf(c.op));
      ASSERT_NE(other, nullptr);
      ASSERT_TRUE(Prepare(*other, c.op));
      // A fresh object runs the operation, as in the model: its clock is
      // not the day the preparing object cached.
      auto db = Open(path, LimitOf(c.op));
      ASSERT_NE(db, nullptr);
      // A call through the operation's own object would remap the view a
      // split works on under it; the split is called back through the other.
      CallBack back = {point, c.op == Op::kSplit ? nullptr : db.get(), other.get(), 0, false};
      ClearLines();
      platform::SetCrashPointHook(CallBackInside, &back);
      const tERROR result = Run(*db, c.op, path);
      platform::SetCrashPointHook(nullptr, nullptr);
      host().SetClockDay(kDay);
      EXPECT_GE(result, 0);
      EXPECT_EQ(back.calls, 1) << point << " is never passed";
      EXPECT_FALSE(back.failed);
      EXPECT_EQ(CountLines("velk\tFinished operation"), 0);
      const DatabaseData* d = Data(db->handle());
      EXPECT_EQ(testing::ImageProblem(d->pMappingView, d->MappedSize), "");
      const Records now = Enum(*db);
      bool known = false;
      for (size_t i = 1; i < outcomes.size(); ++i) known = known || outcomes[i] == now;
      EXPECT_TRUE(known) << now.size() << " records, not what the operation makes";
      if (HasFailure()) return;
    }
  }
}

// The image as the deletion left it when its journal was marked.
struct Marked {
  const uint8_t* image;
  size_t size;
  std::vector<uint8_t> bytes;
};

void KeepMarkedImage(const char* name, void* context) {
  auto* m = static_cast<Marked*>(context);
  if (m->bytes.empty() && std::strcmp(name, "journal.opened") == 0)
    m->bytes.assign(m->image, m->image + m->size);
}

// A deletion's move cut short after any 8-byte word of it (the least a store
// of the move writes), the record it reached half moved or not: the next
// lock finishes it, whatever the width of the stores that made the move.
TEST_F(JournalCrashTest, ADeletionCutShortAfterAnyWordOfItsMoveIsFinished) {
  const std::vector<Records> outcomes = Outcomes(Op::kDelete);
  ASSERT_EQ(outcomes.size(), 2u);
  const std::string path = DbPath("db" + std::to_string(databases_++));
  auto db = Open(path, LimitOf(Op::kDelete));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(Prepare(*db, Op::kDelete));
  const DatabaseData* d = Data(db->handle());
  Marked marked = {d->pMappingView, d->MappedSize, {}};
  platform::SetCrashPointHook(KeepMarkedImage, &marked);
  ASSERT_EQ(Run(*db, Op::kDelete, path), errOK);
  platform::SetCrashPointHook(nullptr, nullptr);
  ASSERT_EQ(marked.bytes.size(), d->MappedSize);

  // Where the move goes: the records above the deleted one, down by one.
  auto* h = reinterpret_cast<DatabaseHeader*>(marked.bytes.data());
  uint8_t* cluster = ClusterAt(h, 0);
  const uint32_t count = RecordsInCluster(cluster);
  uint32_t slot = 0;
  while (slot < count && KeyOf(RecordAt(h, cluster, slot)) != 0x200) ++slot;
  ASSERT_LT(slot, count);
  const size_t offset = static_cast<size_t>(RecordAt(h, cluster, slot) - marked.bytes.data());
  const size_t moved = static_cast<size_t>(count - slot - 1) * h->RecordSize;
  int cuts = 0;
  for (size_t done = 0; done <= moved; done += 8) {
    SCOPED_TRACE(std::to_string(done) + " bytes moved");
    std::memcpy(d->pMappingView, marked.bytes.data(), marked.bytes.size());
    uint8_t* at = d->pMappingView + offset;
    std::memmove(at, at + h->RecordSize, done);
    ClearLines();
    uint8_t data[kDataSize];
    EXPECT_EQ(db->GetRecord(0x100, data), errOK);
    EXPECT_EQ(CountLines("velk\tFinished operation"), 1);
    EXPECT_EQ(testing::ImageProblem(d->pMappingView, d->MappedSize), "");
    EXPECT_EQ(Enum(*db), outcomes[1]);
    if (HasFailure()) return;
    ++cuts;
  }
  std::printf("crash: a deletion cut short after each of %d words of its move; each finished\n",
              cuts);
}

// A client of A killed at every kill point, and the next locker works on
// another database B (or loads a file that is not there): it is the one
// told that the lock's last holder died. A's holder at its next call, or a
// process that opens A then, finishes the operation all the same, and the
// file saved is sound.
TEST_F(JournalCrashTest, KilledOnOneDatabaseWhileTheNextLockerWorksOnAnotherItsNextLockFinishes) {
  int kills = 0;
  for (const Case& c : KillPointCases()) {
    SCOPED_TRACE(c.what);
    const std::vector<Records> outcomes = Outcomes(c.op);
    ASSERT_GE(outcomes.size(), 2u);
    for (const char* point : c.points) {
      bool passed = true;
      for (unsigned pass = 1; passed; ++pass) {
        // Every pass: the first sequel, and one of the others in turn.
        const Sequel* sequels[] = {&kSequels[0], &kSequels[1 + kills % (std::size(kSequels) - 1)]};
        for (const Sequel* each : sequels) {
          const Sequel& sequel = *each;
          SCOPED_TRACE(std::string(point) + ":" + std::to_string(pass) + ", then " +
                       sequel.next.what + ", then " + sequel.what);
          const std::string path = DbPath("db" + std::to_string(databases_++));
          auto holder = Open(path, LimitOf(c.op),
                             sequel.goes_on == GoesOn::kHolderCloses ? DBF_SAVE_ON_CLOSE : 0);
          ASSERT_NE(holder, nullptr);
          ASSERT_TRUE(Prepare(*holder, c.op));
          const int status = KillInside(path, c.op, point, pass);
          ASSERT_TRUE(status == -1 || status == 0) << status;
          passed = status == -1;
          if (!passed) break;  // the point is passed fewer times
          ++kills;
          ASSERT_EQ(TakeLockFirst(sequel.next), 0);
          host().SetClockDay(kDay);
          ClearLines();
          Records now;
          switch (sequel.goes_on) {
            case GoesOn::kNewOpener:
              EXPECT_EQ(Check(path, LimitOf(c.op), outcomes, true), 0);
              continue;
            case GoesOn::kHolderCalls: {
              int finished = 0;
              ASSERT_EQ(HolderGoesOn(*holder, path, &now, &finished), 0);
              EXPECT_EQ(finished, 1);
              break;
            }
            case GoesOn::kHolderSaves:
              ASSERT_EQ(holder->Save(path.c_str()), errOK);
              EXPECT_EQ(CountLines("velk\tFinished operation"), 1);
              ASSERT_EQ(CheckFile(path, &now), 0);
              break;
            case GoesOn::kHolderCloses:
              holder.reset();
              EXPECT_EQ(CountLines("velk\tFinished operation"), 1);
              ASSERT_EQ(CheckFile(path, &now), 0);
              break;
          }
          bool known = false;
          for (const Records& r : outcomes) known = known || r == now;
          EXPECT_TRUE(known) << now.size() << " records, in no outcome";
          if (HasFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(kills, 0);
  std::printf(
      "crash: %d processes killed at kill points, another database locked next; the "
      "operation finished at the next lock of its own database every time\n",
      kills);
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

uint64_t KeyOfSlot(uint64_t slot) {
  // Keys spread over the top bits, so that the image splits.
  return (slot * 0x9E3779B97F4A7C15ull) | 1;
}

// Whether `now` is what the log acknowledged, with the call in flight
// happened whole or not at all: 0, or what failed.
int MatchesLog(const Records& now, const Log& log) {
  const bool in_flight = log.begun != log.done;
  bool before = true, after = in_flight;
  for (uint64_t slot = 0; slot < 512; ++slot) {
    const uint64_t key = KeyOfSlot(slot);
    const auto it = now.find(key);
    const uint64_t have = it == now.end() ? 0
                                          : Load32(it->second.data() + 8) |
                                                uint64_t{Load32(it->second.data() + 12)} << 32;
    if (it != now.end() && it->second != Payload(key, have)) return 13;
    uint64_t want_after = log.state[slot];
    if (log.op == 3) want_after = 0;
    if (log.op != 3 && slot == log.key) want_after = log.op == 1 ? log.value : 0;
    before = before && have == log.state[slot];
    after = after && have == want_after;
  }
  return now.size() <= 512 && (before || after) ? 0 : 14;
}

// The log's acknowledged state becomes what the image holds; no call in
// flight.
void ResetLog(Log* log, const Records& now) {
  std::memset(log->state, 0, sizeof log->state);
  for (const auto& [key, data] : now) {
    for (uint64_t slot = 0; slot < 512; ++slot)
      if (KeyOfSlot(slot) == key) std::memcpy(&log->state[slot], data.data() + 8, 8);
  }
  log->begun = log->done = 0;
}

class BusyClientCrashTest : public JournalCrashTest {
 protected:
  static constexpr tDWORD kLimit = 64 * 4096;

  void SetUp() override {
    JournalCrashTest::SetUp();
    void* shared =
        mmap(nullptr, sizeof(Log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    log_ = static_cast<Log*>(shared);
    std::memset(log_, 0, sizeof *log_);
  }
  void TearDown() override {
    if (log_ != nullptr) munmap(log_, sizeof(Log));
    JournalCrashTest::TearDown();
  }

  // Starts a client of the database at `path` that works until it is
  // killed, and kills it at a random moment once its first call returned.
  void RunAndKillClient(const std::string& path, std::mt19937_64& rng) {
    const uint64_t seed = rng();
    Log* log = log_;
    Child client([&](const Child::Link& link) {
      auto mine = Open(path, kLimit);
      if (mine == nullptr) return 1;
      std::mt19937_64 r(seed);
      link.Signal();
      for (uint64_t n = 1;; ++n) {
        const uint64_t pick = r() % 1000;
        const uint64_t slot = r() % 512;
        const uint64_t key = KeyOfSlot(slot);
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
    for (int waited = 0; waited < 1000 && __atomic_load_n(&log->done, __ATOMIC_ACQUIRE) == 0;
         ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    client.Kill();
  }

  Log* log_ = nullptr;
};

TEST_F(BusyClientCrashTest, KilledAtRandomTheNextOpenerLosesNothingAcknowledged) {
  const int runs = LongRun() ? 2000 : 150;
  std::mt19937_64 rng(1234);
  int died_holding = 0;
  const std::string path = DbPath();
  auto db = Open(path, kLimit);
  ASSERT_NE(db, nullptr);
  // On a loaded machine a client may be killed outside its operations every
  // time: more runs then, until one dies inside.
  int run = 0;
  for (; run < runs || (died_holding == 0 && run < 20 * runs); ++run) {
    SCOPED_TRACE(run);
    RunAndKillClient(path, rng);
    if (HasFatalFailure()) return;

    // Fresh process: every acknowledged value is there; the call in flight
    // happened whole or not at all.
    const int status = RunInChild([&] {
      ClearLines();
      auto mine = Open(path, kLimit);
      if (mine == nullptr) return 10;
      const bool finished = CountLines("velk\tFinished operation") == 1;
      const DatabaseData* d = Data(mine->handle());
      if (!testing::ImageProblem(d->pMappingView, d->MappedSize).empty()) return 12;
      const int matched = MatchesLog(Enum(*mine), *log_);
      if (matched != 0) return matched;
      return finished ? 100 : 101;
    });
    ASSERT_TRUE(status == 100 || status == 101) << status;
    if (status == 100) ++died_holding;
    ResetLog(log_, Enum(*db));
  }
  EXPECT_GT(died_holding, 0);
  std::printf("crash: %d busy clients killed, %d inside an operation; nothing acknowledged lost\n",
              run, died_holding);
}

// The same, but after each kill a client of another database takes the
// lock first, and so is told of the death; then the holder of the first
// database goes on and saves.
TEST_F(BusyClientCrashTest, KilledAtRandomWhileAnotherDatabaseLocksNextTheHolderLosesNothing) {
  const int runs = LongRun() ? 2000 : 200;
  std::mt19937_64 rng(4321);
  int died_holding = 0;
  const std::string path = DbPath();
  auto holder = Open(path, kLimit);
  ASSERT_NE(holder, nullptr);
  int run = 0;
  for (; run < runs || (died_holding == 0 && run < 20 * runs); ++run) {
    SCOPED_TRACE(run);
    RunAndKillClient(path, rng);
    if (HasFatalFailure()) return;
    ASSERT_EQ(TakeLockFirst(kNextLockers[0]), 0);
    Records now;
    int finished = 0;
    ASSERT_EQ(HolderGoesOn(*holder, path, &now, &finished), 0);
    ASSERT_EQ(MatchesLog(now, *log_), 0);
    ASSERT_LE(finished, 1);
    died_holding += finished;
    ResetLog(log_, now);
  }
  EXPECT_GT(died_holding, 0);
  std::printf(
      "crash: %d busy clients killed, each followed by a client of another database, %d "
      "inside an operation; the holder's files lost nothing acknowledged\n",
      run, died_holding);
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
      if (!testing::ImageProblem(d->pMappingView, d->MappedSize).empty()) return 12;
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
