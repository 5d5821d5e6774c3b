// The record operations, each beside its floor and LMDB counterparts, on the
// same keys and data.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "bench.h"
#include "tavrin/errors.h"

namespace velk::bench {
namespace {

using benchmark::State;

// Deletions run in batches; the deleted records are put back, untimed, after
// each batch, so that the database stays near its fill.
constexpr uint32_t kDeleteBatch = 1024;
// The floor spreads its deletions over this many copies of its page.
constexpr uint32_t kFloorCopies = 32;
constexpr uint32_t kFloorDeletesPerPage = 16;
// New keys put into LMDB past the limit are taken out again after this many.
constexpr uint32_t kLmdbInsertBatch = 4096;

void Data(uint8_t* data, uint64_t value) {
  std::memset(data, 0, kDataSize);
  std::memcpy(data, &value, sizeof value);
}

bool Ready(State& state, Dataset& set) {
  if (set.error.empty()) return true;
  state.SkipWithError(set.error.c_str());
  return false;
}

// Counts calls whose result was not the expected one; the benchmark fails
// when any was seen.
struct Failures {
  uint64_t n = 0;
  tERROR last = 0;
  void Check(bool ok, tERROR r) {
    if (!ok) {
      ++n;
      last = r;
    }
  }
  void Report(State& state, const char* what) const {
    if (n == 0) return;
    const std::string message = std::string(what) + ": " + std::to_string(n) +
                                " unexpected results, last " + tavrin::ErrorText(last);
    state.SkipWithError(message.c_str());
  }
};

// Wraps the timed loop: counts allocations, sets the items processed.
template <class Body>
void Loop(State& state, Body&& body) {
  SetCountingAllocations(true);
  const int64_t start = Allocations();
  uint64_t i = 0;
  for (auto _ : state) body(i++);
  ReportAllocations(state, start, state.iterations());
  SetCountingAllocations(false);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- GetRecord, UpdateRecord ----------------------------------------------------

void ModuleGet(State& state, uint32_t limit, bool hit, bool skewed = false) {
  Dataset& set = DatasetFor(limit, skewed);
  if (!Ready(state, set)) return;
  tavrin::VelkLedger& db = set.db->api();
  const std::vector<RecordId>& ids = hit ? set.hits : set.misses;
  const size_t mask = ids.size() - 1;
  uint8_t out[kDataSize];
  Failures f;
  Loop(state, [&](uint64_t i) {
    const tERROR r = db.GetRecord(ids[i & mask].data(), out);
    f.Check(hit ? r >= 0 : r == errRECORD_NOT_FOUND, r);
    benchmark::DoNotOptimize(out);
  });
  f.Report(state, "GetRecord");
}

void LmdbGet(State& state, uint32_t limit, bool hit) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  Lmdb& env = LmdbFor(limit);
  if (!env.ok()) return state.SkipWithError(env.error().c_str());
  const std::vector<RecordId>& ids = hit ? set.hits : set.misses;
  const size_t mask = ids.size() - 1;
  uint8_t out[kDataSize];
  Failures f;
  Loop(state, [&](uint64_t i) {
    const int r = env.Get(ids[i & mask], out);
    f.Check(hit ? r == 0 : r == MDB_NOTFOUND, r);
    benchmark::DoNotOptimize(out);
  });
  f.Report(state, "mdb_get");
}

Floor& TheFloor() {
  static Floor floor;
  return floor;
}

// The floor's keys: hits among its records, misses drawn like the databases'.
const std::vector<RecordId>& FloorIds(bool hit) {
  static const std::vector<RecordId> hits = Picks(TheFloor().keys(), 1u << 16, 0xF1);
  static const std::vector<RecordId> misses = [] {
    std::vector<uint64_t> sorted = TheFloor().keys();
    std::vector<RecordId> ids;
    for (uint64_t k : MissingKeys(sorted, 1u << 16, 0xF2)) ids.push_back(IdOf(k));
    return ids;
  }();
  return hit ? hits : misses;
}

void FloorGet(State& state, bool hit) {
  Floor& floor = TheFloor();
  const std::vector<RecordId>& ids = FloorIds(hit);
  const size_t mask = ids.size() - 1;
  uint8_t out[kDataSize];
  Failures f;
  Loop(state, [&](uint64_t i) {
    const int r = floor.Get(0, ids[i & mask], out);
    f.Check(hit ? r == 0 : r == -1, r);
    benchmark::DoNotOptimize(out);
  });
  f.Report(state, "floor get");
}

// The floor's page copied over as many pages as the image has clusters, each
// call on a random one: the floor's work with the image's memory footprint,
// which tells how much of a lookup is the memory rather than the code. The
// rows of a large image are set beside this floor, not beside one page that
// stays in the first-level cache.
enum class SpreadOp { kHit, kMiss, kUpdate };

void FloorSpread(State& state, uint32_t limit, SpreadOp op) {
  static std::map<uint32_t, std::unique_ptr<Floor>> floors;
  auto& floor = floors[limit];
  if (!floor) floor = std::make_unique<Floor>(GeometryFor(limit).clusters);
  const std::vector<RecordId>& ids = FloorIds(op != SpreadOp::kMiss);
  std::vector<uint32_t> pages(ids.size());
  Rng rng(0xF3);
  for (uint32_t& p : pages) p = static_cast<uint32_t>(rng.Next());
  const size_t mask = ids.size() - 1;
  uint8_t data[kDataSize];
  Data(data, 0);
  Failures f;
  Loop(state, [&](uint64_t i) {
    int r;
    if (op == SpreadOp::kUpdate) {
      data[0] = static_cast<uint8_t>(i);
      r = floor->Update(pages[i & mask], ids[i & mask], data);
    } else {
      r = floor->Get(pages[i & mask], ids[i & mask], data);
    }
    f.Check(op == SpreadOp::kMiss ? r == -1 : r == 0, r);
    benchmark::DoNotOptimize(data);
  });
  f.Report(state, "floor over pages");
}

void ModuleUpdate(State& state, uint32_t limit) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  tavrin::VelkLedger& db = set.db->api();
  const size_t mask = set.hits.size() - 1;
  uint8_t data[kDataSize];
  Data(data, 0);
  Failures f;
  Loop(state, [&](uint64_t i) {
    data[0] = static_cast<uint8_t>(i);
    const tERROR r = db.UpdateRecord(set.hits[i & mask].data(), data);
    f.Check(r == warnRECORD_UPDATED, r);
  });
  f.Report(state, "UpdateRecord");
}

// Each run of a benchmark that changes LMDB gets its own fresh environment:
// how fast a put is depends on what earlier writes left behind.
std::unique_ptr<Lmdb> Fresh(State& state, uint32_t limit, const char* name) {
  std::unique_ptr<Lmdb> env = FreshLmdbFor(limit, name);
  if (!env || !env->ok()) {
    state.SkipWithError(env ? env->error().c_str() : "cannot copy the LMDB environment");
    return nullptr;
  }
  return env;
}

void LmdbUpdate(State& state, uint32_t limit) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  const std::unique_ptr<Lmdb> fresh = Fresh(state, limit, "update");
  if (!fresh) return;
  Lmdb& env = *fresh;
  const size_t mask = set.hits.size() - 1;
  uint8_t data[kDataSize];
  Data(data, 0);
  Failures f;
  Loop(state, [&](uint64_t i) {
    data[0] = static_cast<uint8_t>(i);
    const int r = env.Put(set.hits[i & mask], data);
    f.Check(r == 0, r);
  });
  f.Report(state, "mdb_put");
}

void FloorUpdate(State& state) {
  Floor& floor = TheFloor();
  const std::vector<RecordId>& ids = FloorIds(true);
  const size_t mask = ids.size() - 1;
  uint8_t data[kDataSize];
  Data(data, 0);
  Failures f;
  Loop(state, [&](uint64_t i) {
    data[0] = static_cast<uint8_t>(i);
    f.Check(floor.Update(0, ids[i & mask], data) == 0, -1);
  });
  f.Report(state, "floor update");
}

// ---- DeleteRecord ------------------------------------------------------------------

std::vector<RecordId> Shuffled(const std::vector<uint64_t>& keys, uint64_t seed) {
  std::vector<RecordId> ids;
  ids.reserve(keys.size());
  for (uint64_t k : keys) ids.push_back(IdOf(k));
  std::mt19937_64 rng(seed);
  std::shuffle(ids.begin(), ids.end(), rng);
  return ids;
}

// Runs `del` on the ids in batches of kDeleteBatch; after each batch,
// `restore` puts the batch back with the timer stopped.
template <class Del, class Restore>
void DeleteLoop(State& state, const std::vector<RecordId>& ids, Del&& del, Restore&& restore) {
  SetCountingAllocations(true);
  const int64_t start = Allocations();
  size_t base = 0;
  uint32_t in_batch = 0;
  for (auto _ : state) {
    del(ids[base + in_batch]);
    if (++in_batch == kDeleteBatch) {
      Pause(state);
      restore(&ids[base], kDeleteBatch);
      base += kDeleteBatch;
      if (base + kDeleteBatch > ids.size()) base = 0;
      in_batch = 0;
      Resume(state);
    }
  }
  ReportAllocations(state, start, state.iterations());
  SetCountingAllocations(false);
  restore(&ids[base], in_batch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void ModuleDelete(State& state, uint32_t limit) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  tavrin::VelkLedger& db = set.db->api();
  const std::vector<RecordId> ids = Shuffled(set.keys, 0xDE1);
  Failures f;
  DeleteLoop(
      state, ids,
      [&](const RecordId& id) {
        const tERROR r = db.DeleteRecord(id.data());
        f.Check(r >= 0, r);
      },
      [&](const RecordId* batch, uint32_t n) {
        uint8_t data[kDataSize];
        for (uint32_t j = 0; j < n; ++j) {
          Data(data, tavrin::LoadRecordKey(batch[j].data()));
          f.Check(db.UpdateRecord(batch[j].data(), data) == 0, -1);
        }
      });
  f.Report(state, "DeleteRecord");
}

void LmdbDelete(State& state, uint32_t limit) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  const std::unique_ptr<Lmdb> fresh = Fresh(state, limit, "delete");
  if (!fresh) return;
  Lmdb& env = *fresh;
  const std::vector<RecordId> ids = Shuffled(set.keys, 0xDE1);
  Failures f;
  DeleteLoop(
      state, ids, [&](const RecordId& id) { f.Check(env.Del(id) == 0, -1); },
      [&](const RecordId* batch, uint32_t n) {
        f.Check(env.PutMany(std::vector<RecordId>(batch, batch + n)), -1);
      });
  f.Report(state, "mdb_del");
}

// Deletions spread over `copies` pages (kFloorCopies, or as many as an
// image has clusters). In random order, as the module's: every call on a
// random page, deleting a key of its own there. In turn: the pages one
// after the other, each losing the same key as the one before it, whose
// search and move the branch predictor then knows.
enum class DeleteOrder { kRandom, kInTurn };

void FloorDelete(State& state, uint32_t copies, DeleteOrder order = DeleteOrder::kRandom) {
  static std::map<uint32_t, std::unique_ptr<Floor>> floors;
  auto& kept = floors[copies];
  if (!kept) kept = std::make_unique<Floor>(copies);
  Floor& floor = *kept;
  floor.Reset();
  std::vector<uint64_t> keys = floor.keys();
  std::mt19937_64 rng(0xDE2);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<RecordId> ids;
  for (uint64_t k : keys) ids.push_back(IdOf(k));
  const uint32_t batch = copies * kFloorDeletesPerPage;
  // Call i of a batch deletes on page calls[i] % copies its
  // (calls[i] / copies)-th key of the batch: distinct keys per page until
  // the pages are reset.
  std::vector<uint32_t> calls(batch);
  for (uint32_t i = 0; i < batch; ++i) calls[i] = i;
  if (order == DeleteOrder::kRandom) std::shuffle(calls.begin(), calls.end(), rng);
  const uint32_t key_step = order == DeleteOrder::kRandom ? 37 : 0;
  SetCountingAllocations(true);
  const int64_t start = Allocations();
  Failures f;
  uint32_t in_batch = 0;
  size_t offset = 0;
  for (auto _ : state) {
    const uint32_t page = calls[in_batch] % copies;
    const size_t k = (offset + calls[in_batch] / copies + page * key_step) % ids.size();
    f.Check(floor.Delete(page, ids[k]) == 0, -1);
    if (++in_batch == batch) {
      Pause(state);
      floor.Reset();
      offset += kFloorDeletesPerPage;
      in_batch = 0;
      Resume(state);
    }
  }
  ReportAllocations(state, start, state.iterations());
  SetCountingAllocations(false);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  f.Report(state, "floor delete");
}

// ---- EnumRecords -------------------------------------------------------------------

// A full walk: every index from 0 until EnumRecords finds no more, as
// velkctl list does; per record, beside an LMDB cursor walk of the same
// records. While each call counts its clusters from the first the walk is
// quadratic (over a minute at 64 MiB): one run of one walk.
void ModuleWalk(State& state, uint32_t limit) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  tavrin::VelkLedger& db = set.db->api();
  const auto records = static_cast<uint32_t>(set.keys.size());
  uint8_t id[8];
  uint8_t data[kDataSize];
  Failures f;
  uint64_t calls = 0;
  SetCountingAllocations(true);
  const int64_t start = Allocations();
  for (auto _ : state) {
    uint32_t index = 0;
    tERROR r;
    while ((r = db.EnumRecords(index, static_cast<void*>(id), data)) >= 0) {
      ++index;
      benchmark::DoNotOptimize(data);
    }
    calls += index + 1;
    f.Check(r == errRECORD_NOT_FOUND && index == records, r);
  }
  ReportAllocations(state, start, calls);
  SetCountingAllocations(false);
  state.SetItemsProcessed(static_cast<int64_t>(calls - state.iterations()));
  state.counters["records"] = records;
  f.Report(state, "EnumRecords walk");
}

void LmdbWalk(State& state, uint32_t limit) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  Lmdb& env = LmdbFor(limit);
  if (!env.ok()) return state.SkipWithError(env.error().c_str());
  uint8_t id[8];
  uint8_t data[kDataSize];
  uint64_t n = 0;
  Failures f;
  Loop(state, [&](uint64_t) {
    const uint64_t walked = env.Walk(id, data);
    f.Check(walked == set.keys.size(), -1);
    n += walked;
    benchmark::DoNotOptimize(data);
  });
  state.SetItemsProcessed(static_cast<int64_t>(n));
  f.Report(state, "cursor walk");
}

// ---- insertion -------------------------------------------------------------------

// The dataset's keys into an empty database: one that starts with one
// cluster and splits its way to the limit, or one created at its final size.
void ModuleInsert(State& state, uint32_t limit, bool grow) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  std::vector<RecordId> ids;
  ids.reserve(set.keys.size());
  for (uint64_t k : set.keys) ids.push_back(IdOf(k));
  const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  Failures f;
  uint64_t calls = 0;
  int64_t allocations = 0;
  uint8_t data[kDataSize];
  Data(data, 0);
  for (auto _ : state) {
    Pause(state);
    auto db = std::make_unique<Database>("insert", limit, grow ? page : limit);
    if (db->status() < 0) return state.SkipWithError("InitNew failed");
    tavrin::VelkLedger& api = db->api();
    const int64_t start = Allocations();
    Resume(state);
    for (const RecordId& id : ids) {
      const tERROR r = api.UpdateRecord(id.data(), data);
      f.Check(r >= 0 && r != warnRECORD_UPDATED, r);
    }
    Pause(state);
    allocations += Allocations() - start;
    calls += ids.size();
    // Had it not grown to the geometry of the limit, records would have
    // been evicted.
    if (db->CountMissing(set.keys) != 0)
      return state.SkipWithError("the database did not reach its limit");
    db.reset();
    Resume(state);
  }
  SetCountingAllocations(false);
  if (Allocations() >= 0 && calls > 0)
    state.counters["allocs_per_op"] = static_cast<double>(allocations) / calls;
  state.SetItemsProcessed(static_cast<int64_t>(calls));
  f.Report(state, "UpdateRecord (insert)");
}

// New keys into a database at its limit: each full cluster they reach
// evicts. The database is filled and then driven past its limit once
// (untimed), so that every cluster has evicted before the timing starts.
void ModuleInsertPastLimit(State& state, uint32_t limit) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  uint8_t data[kDataSize];
  Data(data, 0);
  Failures f;
  if (!set.at_limit) {
    set.at_limit = std::make_unique<Database>("at-limit-" + SizeName(limit), limit, limit);
    if (set.at_limit->status() < 0) return state.SkipWithError("InitNew failed");
    tavrin::VelkLedger& api = set.at_limit->api();
    for (uint64_t k : set.keys) f.Check(api.UpdateRecord(IdOf(k).data(), data) == 0, -1);
    Rng rng(0xE71C7);
    for (uint32_t j = 0; j < set.geometry.capacity(); ++j)
      f.Check(api.UpdateRecord(IdOf(rng.Next()).data(), data) >= 0, -1);
    set.at_limit_seed = rng.Next();
  }
  tavrin::VelkLedger& api = set.at_limit->api();
  Rng rng(set.at_limit_seed);
  Loop(state, [&](uint64_t) {
    const tERROR r = api.UpdateRecord(IdOf(rng.Next()).data(), data);
    f.Check(r >= 0, r);
  });
  set.at_limit_seed = rng.Next();
  f.Report(state, "UpdateRecord (past the limit)");
}

void LmdbInsertNew(State& state, uint32_t limit) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  const std::unique_ptr<Lmdb> fresh = Fresh(state, limit, "insert");
  if (!fresh) return;
  Lmdb& env = *fresh;
  uint8_t data[kDataSize];
  Data(data, 0);
  std::vector<RecordId> batch;
  batch.reserve(kLmdbInsertBatch);
  Rng rng(0xE71C8);
  Failures f;
  SetCountingAllocations(true);
  const int64_t start = Allocations();
  for (auto _ : state) {
    batch.push_back(IdOf(rng.Next()));
    f.Check(env.Put(batch.back(), data) == 0, -1);
    if (batch.size() == kLmdbInsertBatch) {
      Pause(state);
      f.Check(env.DelMany(batch), -1);
      batch.clear();
      Resume(state);
    }
  }
  ReportAllocations(state, start, state.iterations());
  SetCountingAllocations(false);
  f.Check(env.DelMany(batch), -1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  f.Report(state, "mdb_put (new keys)");
}

template <class F>
benchmark::internal::Benchmark* Add(const std::string& name, F&& fn) {
  return benchmark::RegisterBenchmark(name.c_str(), std::forward<F>(fn))
      ->UseRealTime()
      ->Unit(benchmark::kNanosecond);
}

}  // namespace

void RegisterRecordBenchmarks() {
  Add("get_hit/floor", [](State& s) { FloorGet(s, true); });
  Add("get_miss/floor", [](State& s) { FloorGet(s, false); });
  Add("update/floor", [](State& s) { FloorUpdate(s); });
  Add("delete/floor", [](State& s) { FloorDelete(s, kFloorCopies); });
  for (uint32_t limit : options().limits) {
    const std::string size = std::string("/").append(SizeName(limit));
    Add("get_hit" + size + "/module", [limit](State& s) { ModuleGet(s, limit, true); });
    Add("get_hit" + size + "/lmdb", [limit](State& s) { LmdbGet(s, limit, true); });
    // Where most keys of a cluster share their next bits, the search's
    // guess misses; bench/compare sets this beside the same module built to
    // search by binary search alone.
    Add("get_hit_skewed" + size + "/module",
        [limit](State& s) { ModuleGet(s, limit, true, true); });
    Add("get_hit" + size + "/floor_spread",
        [limit](State& s) { FloorSpread(s, limit, SpreadOp::kHit); });
    Add("get_miss" + size + "/floor_spread",
        [limit](State& s) { FloorSpread(s, limit, SpreadOp::kMiss); });
    Add("update" + size + "/floor_spread",
        [limit](State& s) { FloorSpread(s, limit, SpreadOp::kUpdate); });
    const uint32_t clusters = GeometryFor(limit).clusters;
    Add("delete" + size + "/floor_spread", [clusters](State& s) { FloorDelete(s, clusters); });
    Add("delete" + size + "/floor_in_turn",
        [clusters](State& s) { FloorDelete(s, clusters, DeleteOrder::kInTurn); });
    Add("get_miss" + size + "/module", [limit](State& s) { ModuleGet(s, limit, false); });
    Add("get_miss" + size + "/lmdb", [limit](State& s) { LmdbGet(s, limit, false); });
    Add("update" + size + "/module", [limit](State& s) { ModuleUpdate(s, limit); });
    Add("update" + size + "/lmdb", [limit](State& s) { LmdbUpdate(s, limit); });
    Add("delete" + size + "/module", [limit](State& s) { ModuleDelete(s, limit); });
    Add("delete" + size + "/lmdb", [limit](State& s) { LmdbDelete(s, limit); });
    Add("enum_walk" + size + "/module", [limit](State& s) { ModuleWalk(s, limit); })
        ->Iterations(1)
        ->Repetitions(1);
    Add("enum_walk" + size + "/lmdb", [limit](State& s) { LmdbWalk(s, limit); });
    Add("insert_to_limit" + size + "/module", [limit](State& s) { ModuleInsert(s, limit, true); });
    Add("insert_to_limit" + size + "/created_full",
        [limit](State& s) { ModuleInsert(s, limit, false); });
    Add("insert_past_limit" + size + "/module",
        [limit](State& s) { ModuleInsertPastLimit(s, limit); });
    Add("insert_past_limit" + size + "/lmdb", [limit](State& s) { LmdbInsertNew(s, limit); });
  }
}

}  // namespace velk::bench
