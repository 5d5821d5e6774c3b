// Shared pieces of the benchmarks: the process's host, the databases they
// work on, keys, the floor, LMDB and the allocation counter.
//
// Every benchmark of the module goes through tavrin::VelkLedger, that is
// through the method table that libvelkledger.so, loaded by the host with
// LoadModule, registered with it, as a client's calls do; only the public
// headers of the host are used. One Host lives in this process (the host serves one
// active Host at a time); it has a lock namespace and a directory of its
// own, and traces nothing.
#ifndef VELK_BENCH_BENCH_H_
#define VELK_BENCH_BENCH_H_

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <pthread.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/host.h"
#include "tavrin/velkledger.h"

namespace velk::bench {

// ---- sizes and record layout ------------------------------------------------

inline constexpr uint32_t kMiB = 1024 * 1024;
inline constexpr uint32_t kDataSize = 16;    // bytes of data per record
inline constexpr uint32_t kRecordSize = 32;  // RecordID, data, LastAccessDay, HitCount
inline constexpr uint32_t kDatabaseType = 1;
inline constexpr double kFill = 0.9;  // share of the capacity the databases hold

using RecordId = std::array<uint8_t, 8>;
RecordId IdOf(uint64_t key);

// A fast, seeded generator; the same seed gives every side the same keys.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// The cluster geometry of an image: how many clusters, of how many records,
// and which bits of a key choose the cluster (the top `bits` of its high word).
struct Geometry {
  uint32_t bits = 0;
  uint32_t clusters = 1;
  uint32_t records_per_cluster = 0;
  uint32_t capacity() const { return clusters * records_per_cluster; }
  uint32_t ClusterOf(uint64_t key) const {
    return bits == 0 ? 0 : static_cast<uint32_t>(key >> 32) >> (32 - bits);
  }
};
// The geometry of a database created at `limit` bytes of clusters.
Geometry GeometryFor(uint32_t limit);

// `count` distinct random keys, none of which would overfill its cluster
// under `g`: inserted in this order they fill an image of that geometry
// without an eviction, whatever its geometry was when it started.
// `skewed`: seven keys in eight share the 20 bits after their cluster's, so
// that in each cluster most keys crowd into a sliver of its range.
std::vector<uint64_t> FillKeys(const Geometry& g, uint32_t count, uint64_t seed,
                               bool skewed = false);
// `count` random keys none of which is in `present` (sorted).
std::vector<uint64_t> MissingKeys(const std::vector<uint64_t>& present_sorted, uint32_t count,
                                  uint64_t seed);
// A random sequence of `count` picks from `keys`, as RecordIDs.
std::vector<RecordId> Picks(const std::vector<uint64_t>& keys, uint32_t count, uint64_t seed);

std::string SizeName(uint32_t limit);  // "1MiB", "64MiB"

// ---- the process's host ---------------------------------------------------------

struct Options {
  bool quick = false;            // CI: the default size only, short runs
  std::vector<uint32_t> limits;  // database limits to measure
  double contention_seconds = 0.4;
};
Options& options();

// The module's file the host loads (VELK_BENCH_MODULE in the environment
// names another), the private directory (ends with '/'), the lock namespace
// and the host.
const std::string& ModulePath();
const std::string& Dir();
const std::string& LockNamespace();
tavrin::Host& TheHost();
void StartHost();
void StopHost();  // closes every database first

// ---- databases ----------------------------------------------------------------

// One VelkLedger object on the process's host, complete and initialised.
class Database {
 public:
  // A fresh database named `name` in the private directory, with cluster
  // space limited to `limit` bytes and created for `requested` bytes.
  Database(const std::string& name, uint32_t limit, uint32_t requested, uint32_t flags = 0);
  tERROR status() const { return status_; }
  tavrin::VelkLedger& api() { return *db_; }
  // How many of `keys` GetRecord does not find.
  uint32_t CountMissing(const std::vector<uint64_t>& keys);
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<tavrin::VelkLedger> db_;
  std::string path_;
  tERROR status_ = 0;
};

// A database filled to kFill of its capacity with random keys, shared by
// the benchmarks of one size (each leaves it as full as it found it), and the
// same records in LMDB.
struct Dataset {
  uint32_t limit = 0;
  bool skewed = false;  // keys of FillKeys(..., skewed)
  Geometry geometry;
  std::unique_ptr<Database> db;
  std::vector<uint64_t> keys;         // in insertion order
  std::vector<uint64_t> sorted_keys;  // ascending
  std::vector<RecordId> hits;         // random picks of present keys
  std::vector<RecordId> misses;       // random absent keys
  // A copy that the eviction benchmark keeps at its limit.
  std::unique_ptr<Database> at_limit;
  uint64_t at_limit_seed = 0;
  std::string error;  // why the set-up failed, if it did
};
Dataset& DatasetFor(uint32_t limit, bool skewed = false);
void DropDatasets();

// ---- LMDB ---------------------------------------------------------------------

// An environment of one database under MDB_NOSYNC | MDB_WRITEMAP, so that
// neither side syncs, holding the same keys and data as a Dataset.
class Lmdb {
 public:
  // `remove`: the directory goes with the object.
  explicit Lmdb(const std::string& dir, bool remove = false);
  ~Lmdb();
  Lmdb(const Lmdb&) = delete;
  Lmdb& operator=(const Lmdb&) = delete;
  bool ok() const { return rc_ == 0; }
  std::string error() const;

  // Puts every key (untimed set-up) in large transactions.
  bool Fill(const std::vector<uint64_t>& keys);
  // The baselines: a read transaction renewed and reset per call; a write
  // transaction per call. Return the LMDB result code.
  int Get(const RecordId& id, void* out);
  int Put(const RecordId& id, const void* data);
  int Del(const RecordId& id);
  // Deletes many keys in one transaction (untimed restoration).
  bool DelMany(const std::vector<RecordId>& ids);
  bool PutMany(const std::vector<RecordId>& ids);
  // Walks every record with a cursor, copying key and data; the count.
  uint64_t Walk(void* key_out, void* data_out);
  // A consistent copy of the environment into `dir` (made if need be).
  bool CopyTo(const std::string& dir) const;

 private:
  std::string dir_;
  bool remove_ = false;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* read_ = nullptr;
  int rc_ = 0;
};
Lmdb& LmdbFor(uint32_t limit);  // filled like DatasetFor(limit); read only
// A benchmark that changes LMDB works on one of these, made before each of
// its runs: a copy of LmdbFor(limit) as it was filled, in a directory of its
// own, so that no benchmark sees what another (or an earlier run) left.
// Null on failure.
std::unique_ptr<Lmdb> FreshLmdbFor(uint32_t limit, const std::string& name);
void DropLmdb();

// ---- the floor ----------------------------------------------------------------

// One 4 KiB page of records laid out as a cluster (count word, then sorted
// records), held by a robust process-shared mutex, in shared memory so that
// forked processes use the same lock and page. `copies` identical pages let
// a deleting benchmark spread its deletions.
class Floor {
 public:
  // `spin`: tries of pthread_mutex_trylock before blocking (0: block at
  // once), to show what a spinning lock would do under contention.
  explicit Floor(uint32_t copies = 1, uint32_t spin = 0);
  ~Floor();
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // The records of every page: `count` random keys (kFill of a page).
  const std::vector<uint64_t>& keys() const { return keys_; }
  // Lock, bsearch, copy the data out / in, unlock; 0 or -1 when absent.
  int Get(uint32_t page, const RecordId& id, void* out);
  int Update(uint32_t page, const RecordId& id, const void* data);
  // Lock, bsearch, move the records above it down, unlock.
  int Delete(uint32_t page, const RecordId& id);
  // Restores every page to its full set (untimed).
  void Reset();

 private:
  struct Shared;
  uint8_t* Page(uint32_t page) const;
  Shared* shared_ = nullptr;
  size_t bytes_ = 0;
  uint32_t copies_;
  uint32_t spin_;
  std::vector<uint64_t> keys_;
  std::vector<uint8_t> pristine_;
};

// ---- allocations --------------------------------------------------------------

// Heap blocks this thread has taken (malloc, calloc, realloc, aligned forms,
// hence operator new too) while counting is on. -1 when the build cannot
// count (under a sanitizer). Returns the previous state.
int64_t Allocations();
bool SetCountingAllocations(bool on);

// Pauses and resumes the timer of a benchmark, counting allocations only
// while it runs.
void Pause(benchmark::State& state);
void Resume(benchmark::State& state);
// Records allocs_per_op over `ops` calls since `start`.
void ReportAllocations(benchmark::State& state, int64_t start, uint64_t ops);

// ---- registration -------------------------------------------------------------

void RegisterRecordBenchmarks();
void RegisterPersistBenchmarks();
void RegisterHashBenchmarks();
void RegisterContentionBenchmarks();
void RegisterLockBenchmarks();
void RegisterAttachBenchmarks();

// A worker process of the contention benchmark (argv after the flag).
int ContentionWorkerMain(int argc, char** argv);
inline constexpr char kWorkerFlag[] = "--velk-contention-worker";

}  // namespace velk::bench

#endif  // VELK_BENCH_BENCH_H_
