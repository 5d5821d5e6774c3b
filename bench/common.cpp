/*
 * Sets up what the benchmarks share: reproducible key sets, one host with a private directory and
 * lock namespace, and databases filled once and then reused. StartHost must run before a Database
 * is made, since its constructor takes the host and the directory from the state StartHost fills.
 * DatasetFor builds a set on first request, choosing keys by the assumed cluster geometry and
 * reading them back to check that assumption. StopHost undoes it all in reverse, and the last
 * functions keep allocation counting in step with the benchmark timer.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_set>

#include "bench.h"
#include "tavrin/errors.h"

namespace velk::bench {

RecordId IdOf(uint64_t key) {
  RecordId id;
  tavrin::StoreRecordKey(id.data(), key);
  return id;
}

namespace {
// The bits skewed keys share after their cluster's, and what they hold.
constexpr int kSkewedBits = 20;
constexpr uint64_t kSkewedShare = 0x5A5A5;
}  // namespace

// Takes the largest power of two of clusters, one page each, that fits in the limit. With
// 4096-byte pages, 1 MiB is 256 pages, so bits is 8, and each cluster holds (4096 - 4) / 32 = 127
// records, 32512 in all. A limit under two pages leaves bits at 0 and one cluster.
Geometry GeometryFor(uint32_t limit) {
  const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  Geometry g;
  while ((2u << g.bits) <= limit / page) ++g.bits;
  g.clusters = 1u << g.bits;
  g.records_per_cluster = (page - 4) / kRecordSize;
  return g;
}

// Draws keys and rejects those that repeat or whose cluster is full. The count must not exceed the
// geometry's capacity, or the loop never ends.
std::vector<uint64_t> FillKeys(const Geometry& g, uint32_t count, uint64_t seed, bool skewed) {
  Rng rng(seed);
  std::vector<uint32_t> in_cluster(g.clusters, 0);
  std::unordered_set<uint64_t> seen;
  seen.reserve(count * 2);
  std::vector<uint64_t> keys;
  keys.reserve(count);
  while (keys.size() < count) {
    uint64_t key = rng.Next();
    if (skewed && key % 8 != 0) {
      // At 8 cluster bits the shift is 64 - 8 - 20 = 36, so bits 36 to 55 are overwritten. The
      // cluster bits above stay random, and the 36 bits below still tell the keys apart.
      const int shift = 64 - static_cast<int>(g.bits) - kSkewedBits;
      const uint64_t next = ((uint64_t{1} << kSkewedBits) - 1) << shift;
      key = (key & ~next) | (kSkewedShare << shift);
    }
    uint32_t& n = in_cluster[g.ClusterOf(key)];
    if (n == g.records_per_cluster || !seen.insert(key).second) continue;
    ++n;
    keys.push_back(key);
  }
  return keys;
}

// The binary search needs ascending input. The result is not checked for repeats within itself.
std::vector<uint64_t> MissingKeys(const std::vector<uint64_t>& present_sorted, uint32_t count,
                                  uint64_t seed) {
  Rng rng(seed);
  std::vector<uint64_t> keys;
  keys.reserve(count);
  while (keys.size() < count) {
    const uint64_t key = rng.Next();
    if (!std::binary_search(present_sorted.begin(), present_sorted.end(), key)) keys.push_back(key);
  }
  return keys;
}

// Picks with replacement, so a key may come up more than once. An empty key list would divide by
// zero.
std::vector<RecordId> Picks(const std::vector<uint64_t>& keys, uint32_t count, uint64_t seed) {
  Rng rng(seed);
  std::vector<RecordId> ids;
  ids.reserve(count);
  for (uint32_t i = 0; i < count; ++i) ids.push_back(IdOf(keys[rng.Next() % keys.size()]));
  return ids;
}

std::string SizeName(uint32_t limit) { return std::to_string(limit / kMiB) + "MiB"; }

// ---- the process's host ---------------------------------------------------------

namespace {

struct HostState {
  std::string dir;
  std::string lock_namespace;
  std::unique_ptr<tavrin::Host> host;
};

HostState& State() {
  static HostState state;
  return state;
}

// Files go to tmpfs when there is one, so that Save and Load measure the
// module's work rather than the disk's; VELK_BENCH_DIR chooses another place.
std::string BaseDir() {
  if (const char* dir = std::getenv("VELK_BENCH_DIR"); dir != nullptr && dir[0] == '/') return dir;
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

}  // namespace

Options& options() {
  static Options opts;
  return opts;
}

const std::string& ModulePath() {
  // Read once, so later changes to the environment have no effect. An empty variable counts as
  // unset and gives the path compiled in.
  static const std::string path = [] {
    const char* env = std::getenv("VELK_BENCH_MODULE");
    return std::string(env != nullptr && env[0] != '\0' ? env : VELK_BENCH_MODULE);
  }();
  return path;
}

const std::string& Dir() { return State().dir; }
const std::string& LockNamespace() { return State().lock_namespace; }
tavrin::Host& TheHost() { return *State().host; }

void StartHost() {
  HostState& s = State();
  std::string tmpl = BaseDir() + "/velk-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "velk_bench: cannot make a directory in %s: %s\n", BaseDir().c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  s.dir = tmpl + "/";
  // The module's temporary files go there too.
  setenv("TMPDIR", s.dir.c_str(), 1);
  // The process id keeps runs going on at the same time out of each other's locks.
  s.lock_namespace = "bench." + std::to_string(getpid());
  tavrin::HostOptions host_options;
  host_options.lock_namespace = s.lock_namespace;
  host_options.trace_level = 0;
  s.host = std::make_unique<tavrin::Host>(host_options);
  std::string why;
  const tERROR loaded = s.host->LoadModule(ModulePath(), &why);
  if (loaded < 0) {
    std::fprintf(stderr, "velk_bench: cannot load %s: %s (%s)\n", ModulePath().c_str(),
                 tavrin::ErrorText(loaded).c_str(), why.c_str());
    std::exit(1);
  }
}

void StopHost() {
  HostState& s = State();
  // The datasets own objects made on the host, so they must go before it does.
  DropDatasets();
  DropLmdb();
  s.host.reset();
  tavrin::Host::RemoveLockNamespace(s.lock_namespace);
  std::error_code ec;
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir, ec);
}

// ---- databases ----------------------------------------------------------------

Database::Database(const std::string& name, uint32_t limit, uint32_t requested, uint32_t flags)
    : db_(std::make_unique<tavrin::VelkLedger>(TheHost())), path_(Dir() + name) {
  // Negative codes are failures and skip the remaining steps, so status_ keeps the first one. Zero
  // and positive codes let the sequence go on.
  status_ = db_->status();
  if (status_ >= 0) status_ = db_->SetMaxDatabaseSize(limit);
  if (status_ >= 0) status_ = db_->SetFlags(flags);
  if (status_ >= 0) status_ = db_->SetFileName(path_);
  if (status_ >= 0) status_ = db_->Complete();
  if (status_ >= 0) status_ = db_->InitNew(kDatabaseType, 8, kDataSize, requested);
}

// Any negative code counts as missing, not just an absent record.
uint32_t Database::CountMissing(const std::vector<uint64_t>& keys) {
  uint8_t data[kDataSize];
  uint32_t missing = 0;
  for (uint64_t key : keys) missing += db_->GetRecord(IdOf(key).data(), data) < 0 ? 1 : 0;
  return missing;
}

namespace {

std::map<std::pair<uint32_t, bool>, std::unique_ptr<Dataset>>& Datasets() {
  static std::map<std::pair<uint32_t, bool>, std::unique_ptr<Dataset>> sets;
  return sets;
}

void FillDataset(Dataset* set) {
  set->db = std::make_unique<Database>((set->skewed ? "skewed-" : "set-") + SizeName(set->limit),
                                       set->limit, set->limit);
  if (set->db->status() < 0) {
    set->error = "InitNew: " + tavrin::ErrorText(set->db->status());
    return;
  }
  set->geometry = GeometryFor(set->limit);
  // For 1 MiB with 4096-byte pages this is 32512 * 0.9, cut down to 29260 keys.
  const auto count = static_cast<uint32_t>(set->geometry.capacity() * kFill);
  set->keys = FillKeys(set->geometry, count, 0x5EED0000 + set->limit, set->skewed);
  uint8_t data[kDataSize] = {};
  for (uint64_t key : set->keys) {
    std::memcpy(data, &key, sizeof key);
    const tERROR r = set->db->api().UpdateRecord(IdOf(key).data(), data);
    // Stricter than the constructor: a positive code also stops the fill, because each key is new
    // and should be a plain insert.
    if (r != 0) {
      set->error = "fill: UpdateRecord " + tavrin::ErrorText(r);
      return;
    }
  }
  // The keys were chosen so that none would overfill its cluster of the
  // geometry the benchmarks assume: a key lost tells that the image has
  // another one.
  if (set->db->CountMissing(set->keys) != 0) {
    set->error = "the image lost records: its geometry is not the one assumed";
    return;
  }
  set->sorted_keys = set->keys;
  std::sort(set->sorted_keys.begin(), set->sorted_keys.end());
  set->hits = Picks(set->keys, 1u << 16, 0xA11CE + set->limit);
  for (uint64_t key : MissingKeys(set->sorted_keys, 1u << 16, 0xB0B + set->limit))
    set->misses.push_back(IdOf(key));
}

}  // namespace

// A failed set is cached too, with its error text, and is not tried again, so callers must check
// error before using the keys or picks.
Dataset& DatasetFor(uint32_t limit, bool skewed) {
  auto& sets = Datasets();
  auto it = sets.find({limit, skewed});
  if (it != sets.end()) return *it->second;
  auto set = std::make_unique<Dataset>();
  set->limit = limit;
  set->skewed = skewed;
  // The first caller may be counting already. The fill's own allocations are kept out of its
  // figure, and its previous setting is put back.
  const bool counting = SetCountingAllocations(false);
  FillDataset(set.get());
  SetCountingAllocations(counting);
  return *sets.emplace(std::make_pair(limit, skewed), std::move(set)).first->second;
}

void DropDatasets() { Datasets().clear(); }

// ---- allocations around the timer -------------------------------------------------

void Pause(benchmark::State& state) {
  // Counting stops before the timer is paused and, in Resume, starts after the timer runs again,
  // so allocations made by the timer calls are left out.
  SetCountingAllocations(false);
  state.PauseTiming();
}

void Resume(benchmark::State& state) {
  state.ResumeTiming();
  SetCountingAllocations(true);
}

void ReportAllocations(benchmark::State& state, int64_t start, uint64_t ops) {
  const int64_t now = Allocations();
  // A negative value means the build cannot count, so no counter is shown rather than a false
  // zero. Otherwise, going from 1000 to 1500 over 250 calls reports 2.
  if (start < 0 || now < 0 || ops == 0) return;
  state.counters["allocs_per_op"] = static_cast<double>(now - start) / static_cast<double>(ops);
}

}  // namespace velk::bench
