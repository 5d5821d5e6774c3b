// Save and Load of a full image, plain, with checksum and with checksum and
// scrambling, beside a plain write and read of the same number of bytes and
// OpenSSL's MD5 over them; and the module's MD5 beside OpenSSL's.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench.h"
#include "hash/md5.h"  // the module's MD5: no public entry reaches it
#include "tavrin/errors.h"

namespace velk::bench {
namespace {

using benchmark::State;

// One way of saving: `name` goes into file and benchmark names, `flags` to SetFlags before a Save.
struct Mode {
  const char* name;
  uint32_t flags;
};
// The plain mode must stay first: PlainWrite, PlainRead and OpensslMd5File take kModes[0] as their
// reference file.
constexpr Mode kModes[] = {
    {"plain", 0},
    {"checksum", tavrin::DBF_CHECKSUM},
    {"checksum_scramble", tavrin::DBF_CHECKSUM | tavrin::DBF_SCRAMBLE},
};

// On false the benchmark is already marked as skipped, and the caller has to return without
// entering its timed loop.
bool Ready(State& state, Dataset& set) {
  if (set.error.empty()) return true;
  state.SkipWithError(set.error.c_str());
  return false;
}

// Limit and mode are both in the name, so no two combinations share a file; a plain save gives
// "save-", the size name, then "-plain.velk".
std::string FilePath(const char* what, uint32_t limit, const Mode& mode) {
  return Dir() + what + "-" + SizeName(limit) + "-" + mode.name + ".velk";
}

// The file the dataset saves to, in `mode`; empty on failure.
std::string SavedFile(uint32_t limit, const Mode& mode) {
  Dataset& set = DatasetFor(limit);
  const std::string path = FilePath("load", limit, mode);
  struct stat st;
  // The first caller saves the file and later ones reuse it, so the load, write, read and MD5 rows
  // for a limit work from the same image.
  if (stat(path.c_str(), &st) == 0) return path;
  tavrin::VelkLedger& db = set.db->api();
  db.SetFlags(mode.flags);
  const tERROR r = db.Save(path.c_str());
  // The ledger belongs to the shared dataset, so the flags are cleared again, whether or not the
  // Save succeeded, before other benchmarks use it.
  db.SetFlags(0);
  return r < 0 ? std::string() : path;
}

// Gives -1 when the file cannot be examined; ReadAll raises that to 0 before sizing its buffer.
off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<off_t>(SizeOf(path), 0)));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // Drops the unread tail if fread delivered less than the size promised.
  bytes.resize(got);
  return bytes;
}

// Both totals cover the whole run: 10 iterations over 1 MiB count as 10 items and 10 MiB, from
// which the library derives the rates.
void Throughput(State& state, uint64_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Times Save alone, writing over the same path each iteration. A failure does not stop the loop;
// the last one is remembered and reported after it.
void ModuleSave(State& state, uint32_t limit, const Mode& mode) {
  Dataset& set = DatasetFor(limit);
  if (!Ready(state, set)) return;
  tavrin::VelkLedger& db = set.db->api();
  const std::string path = FilePath("save", limit, mode);
  db.SetFlags(mode.flags);
  tERROR failed = 0;
  for (auto _ : state) {
    const tERROR r = db.Save(path.c_str());
    if (r < 0) failed = r;
  }
  // Comes before the error return so that a failed run does not leave its flags on the shared
  // ledger.
  db.SetFlags(0);
  if (failed < 0) return state.SkipWithError(("Save: " + tavrin::ErrorText(failed)).c_str());
  Throughput(state, static_cast<uint64_t>(SizeOf(path)));
}

// What Save's durability needs at the least: a new file of the same bytes,
// written at once, synced and renamed over the old one.
void PlainWrite(State& state, uint32_t limit) {
  const std::string source = SavedFile(limit, kModes[0]);
  if (source.empty()) return state.SkipWithError("no saved file");
  const std::vector<uint8_t> bytes = ReadAll(source);
  const std::string path = Dir() + "write-" + SizeName(limit);
  const std::string tmp = path + ".tmp";
  // Stays false after the first failure, so one bad pass fails the whole run once the loop ends.
  bool ok = true;
  for (auto _ : state) {
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = ok && fd >= 0;
    if (fd < 0) continue;
    size_t done = 0;
    // write may accept fewer bytes than asked, so it is repeated from where it stopped; an error
    // leaves `done` short, which the check below catches.
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The sync precedes the rename, so the final name is never given to data that has not been
    // flushed.
    ok = ok && done == bytes.size() && fsync(fd) == 0;
    close(fd);
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  }
  if (!ok) return state.SkipWithError("write failed");
  Throughput(state, bytes.size());
}

// Each iteration loads into a new ledger. Building and destroying it happen with the timer
// stopped, so only Load is measured.
void ModuleLoad(State& state, uint32_t limit, const Mode& mode) {
  const std::string path = SavedFile(limit, mode);
  if (path.empty()) return state.SkipWithError("no saved file");
  tERROR failed = 0;
  for (auto _ : state) {
    Pause(state);
    auto db = std::make_unique<tavrin::VelkLedger>(TheHost());
    db->SetMaxDatabaseSize(limit);
    db->Complete();
    Resume(state);
    const tERROR r = db->Load(path.c_str());
    Pause(state);
    if (r < 0) failed = r;
    db.reset();  // the last client: the image goes, the next Load reads the file
    Resume(state);
  }
  if (failed < 0) return state.SkipWithError(("Load: " + tavrin::ErrorText(failed)).c_str());
  Throughput(state, static_cast<uint64_t>(SizeOf(path)));
}

// The buffer is allocated once, before the timing. Nothing here empties the page cache, so passes
// may be served from memory rather than the disk.
void PlainRead(State& state, uint32_t limit) {
  const std::string path = SavedFile(limit, kModes[0]);
  if (path.empty()) return state.SkipWithError("no saved file");
  std::vector<uint8_t> bytes(static_cast<size_t>(SizeOf(path)));
  bool ok = true;
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok = ok && fd >= 0;
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    size_t done = 0;
    while (done < bytes.size()) {
      // Zero means the file ended early and a negative value an error; either way `done` falls
      // short and the run fails.
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = ok && done == bytes.size();
    close(fd);
    benchmark::DoNotOptimize(bytes.data());
  }
  if (!ok) return state.SkipWithError("read failed");
  Throughput(state, bytes.size());
}

// ---- MD5 -------------------------------------------------------------------------

std::vector<uint8_t> RandomBytes(size_t n) {
  // The fixed seed gives the module and OpenSSL the same input. Only whole groups of 8 are filled:
  // for n = 20, 16 bytes are random and the last 4 stay zero.
  std::vector<uint8_t> bytes(n);
  Rng rng(0x3D5);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng.Next();
    std::memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

// The bytes are hashed in blocks of `piece` bytes (0: in one call), as a
// checksum over records feeds them.
void ModuleMd5(State& state, size_t n, size_t piece) {
  const std::vector<uint8_t> bytes = RandomBytes(n);
  uint8_t digest[16];
  bool ok = true;
  for (auto _ : state) {
    uint8_t context[kMd5ContextBuffer];
    ok = ok && hash_api_md5.Init(nullptr, context, sizeof context, kMd5DigestSize, 0) == 1;
    if (piece == 0) {
      // The length is narrowed to int32_t, so n must stay below 2 GiB; the largest size registered
      // with a fixed length is 64 MiB.
      hash_api_md5.Update(context, bytes.data(), static_cast<int32_t>(n));
    } else {
      // The last piece may be shorter: n = 100 with piece = 28 gives updates of 28, 28, 28 and 16
      // bytes.
      for (size_t at = 0; at < n; at += piece)
        hash_api_md5.Update(context, bytes.data() + at,
                            static_cast<int32_t>(std::min(piece, n - at)));
    }
    uint32_t size = sizeof digest;
    ok = ok && hash_api_md5.Finalize(context, &size, digest) == 1;
    benchmark::DoNotOptimize(digest);
  }
  if (!ok) return state.SkipWithError("hash_api_md5 refused");
  Throughput(state, n);
}

void OpensslMd5(State& state, size_t n, size_t piece) {
  const std::vector<uint8_t> bytes = RandomBytes(n);
  uint8_t digest[EVP_MAX_MD_SIZE];
  // One context serves all iterations, so its allocation is not timed; EVP_DigestInit_ex starts it
  // afresh each time.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md5 = EVP_md5();
  bool ok = ctx != nullptr && md5 != nullptr;
  for (auto _ : state) {
    if (!ok) break;
    unsigned int size = 0;
    // Plain assignment is enough, since the check at the top of the loop has established that ok
    // is true.
    ok = EVP_DigestInit_ex(ctx, md5, nullptr) == 1;
    if (piece == 0) {
      ok = ok && EVP_DigestUpdate(ctx, bytes.data(), n) == 1;
    } else {
      for (size_t at = 0; at < n; at += piece)
        ok = ok && EVP_DigestUpdate(ctx, bytes.data() + at, std::min(piece, n - at)) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    benchmark::DoNotOptimize(digest);
  }
  // Accepts null, so this also covers a context that could not be created.
  EVP_MD_CTX_free(ctx);
  if (!ok) return state.SkipWithError("OpenSSL MD5 failed");
  Throughput(state, n);
}

// OpenSSL's MD5 over as many bytes as a plain Save of the dataset writes.
void OpensslMd5File(State& state, uint32_t limit) {
  const std::string file = SavedFile(limit, kModes[0]);
  if (file.empty()) return state.SkipWithError("no saved file");
  // Only the file's size is used. The bytes hashed are random ones of that length, which is fair
  // because MD5's work depends on the length and not on the values.
  OpensslMd5(state, static_cast<size_t>(SizeOf(file)), 0);
}

// Real time is used because saving and loading wait on the disk, which CPU time would leave out.
template <class F>
void Add(const std::string& name, F&& fn) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<F>(fn))
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

// Only registers the work: datasets and files are made when a benchmark first runs, by which time
// main has started the host.
void RegisterPersistBenchmarks() {
  for (uint32_t limit : options().limits) {
    const std::string size = std::string("/").append(SizeName(limit));
    for (const Mode& mode : kModes) {
      const std::string m = std::string("/") + mode.name;
      // `limit` is captured by value because the loop variable is gone when the benchmark runs;
      // `mode` can be a reference because kModes lives as long as the program.
      Add("save" + size + m + "/module", [limit, &mode](State& s) { ModuleSave(s, limit, mode); });
      Add("load" + size + m + "/module", [limit, &mode](State& s) { ModuleLoad(s, limit, mode); });
    }
    Add("save" + size + "/write", [limit](State& s) { PlainWrite(s, limit); });
    Add("load" + size + "/read", [limit](State& s) { PlainRead(s, limit); });
    Add("md5_file" + size + "/openssl", [limit](State& s) { OpensslMd5File(s, limit); });
  }
}

void RegisterHashBenchmarks() {
  // The size also forms the row's name: "/4MiB" in a quick run, "/64MiB" otherwise.
  const size_t n = options().quick ? 4 * size_t{kMiB} : 64 * size_t{kMiB};
  const std::string size = std::string("/").append(std::to_string(n / kMiB)) + "MiB";
  // A piece of 0 hashes everything in a single update, which shows the bare speed without the cost
  // of many small calls.
  Add("md5" + size + "/module", [n](State& s) { ModuleMd5(s, n, 0); });
  Add("md5" + size + "/openssl", [n](State& s) { OpensslMd5(s, n, 0); });
  // As a checksum over records calls it: one update per stored record.
  Add("md5_28B_updates/4MiB/module", [](State& s) { ModuleMd5(s, 4 * kMiB, kRecordSize - 4); });
  Add("md5_28B_updates/4MiB/openssl", [](State& s) { OpensslMd5(s, 4 * kMiB, kRecordSize - 4); });
}

}  // namespace velk::bench
