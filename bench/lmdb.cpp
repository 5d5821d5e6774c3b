// The peer: LMDB, a memory-mapped B+tree that many processes open at once,
// configured as its users run it fast: no syncs, a writable map, keys
// compared as native integers (MDB_INTEGERKEY: a RecordID is a little-endian
// u64).
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "bench.h"

namespace velk::bench {
namespace {

// The map size is also the most the file can hold: 1 << 30 is 1 GiB, and a put that needs pages
// beyond it fails with MDB_MAP_FULL.
constexpr size_t kMapSize = size_t{1} << 30;
// Puts per transaction in Fill: 250000 keys take three commits, of 100000, 100000 and 50000.
constexpr size_t kFillBatch = 100000;

// Points at the caller's bytes without copying them, so they must outlive the LMDB call. The cast
// is needed because MDB_val has no const form.
MDB_val Val(const void* p, size_t n) { return MDB_val{n, const_cast<void*>(p)}; }

// An integer key must be aligned: the RecordID's bytes as a native u64.
struct Key {
  uint64_t value;
  explicit Key(const RecordId& id) { std::memcpy(&value, id.data(), sizeof value); }
  explicit Key(uint64_t key) : Key(IdOf(key)) {}
  // The result points into this Key, which is why callers keep a named Key alive across the call.
  MDB_val val() { return Val(&value, sizeof value); }
};

}  // namespace

// Each step runs only while rc_ is 0, so the first failure is the one error() reports. The result
// of mkdir is ignored because the directory may exist already, as it does for a copy made by
// CopyTo.
Lmdb::Lmdb(const std::string& dir, bool remove) : dir_(dir), remove_(remove) {
  mkdir(dir.c_str(), 0700);
  rc_ = mdb_env_create(&env_);
  if (rc_ == 0) rc_ = mdb_env_set_mapsize(env_, kMapSize);
  if (rc_ == 0) rc_ = mdb_env_open(env_, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0600);
  MDB_txn* txn = nullptr;
  if (rc_ == 0) rc_ = mdb_txn_begin(env_, nullptr, 0, &txn);
  // Opens the unnamed main database. The handle becomes usable by later transactions once this one
  // commits.
  if (rc_ == 0) rc_ = mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_);
  if (rc_ == 0) rc_ = mdb_txn_commit(txn);
  // One read transaction is kept for the object's life. Get and Walk renew and reset it instead of
  // beginning a new one; while reset it pins no snapshot, so writers can reuse old pages.
  if (rc_ == 0) rc_ = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_);
  if (rc_ == 0) mdb_txn_reset(read_);
}

// The order matters: the reader ends before its environment closes, and the files go last. The
// error_code overload keeps a failed removal from throwing out of the destructor.
Lmdb::~Lmdb() {
  if (read_ != nullptr) mdb_txn_abort(read_);
  if (env_ != nullptr) mdb_env_close(env_);
  std::error_code ec;
  if (remove_) std::filesystem::remove_all(dir_, ec);
}

// mdb_env_copy needs the target directory to exist and to hold no data file yet.
bool Lmdb::CopyTo(const std::string& dir) const {
  mkdir(dir.c_str(), 0700);
  return env_ != nullptr && mdb_env_copy(env_, dir.c_str()) == 0;
}

std::string Lmdb::error() const { return mdb_strerror(rc_); }

// Each record is its key followed by zeros. A failure stops the loop and stays in rc_, but batches
// committed before it remain.
bool Lmdb::Fill(const std::vector<uint64_t>& keys) {
  uint8_t data[kDataSize] = {};
  for (size_t start = 0; start < keys.size() && rc_ == 0; start += kFillBatch) {
    MDB_txn* txn = nullptr;
    rc_ = mdb_txn_begin(env_, nullptr, 0, &txn);
    for (size_t i = start; i < keys.size() && i < start + kFillBatch && rc_ == 0; ++i) {
      Key key(keys[i]);
      std::memcpy(data, &keys[i], sizeof keys[i]);
      MDB_val k = key.val();
      MDB_val v = Val(data, kDataSize);
      rc_ = mdb_put(txn, dbi_, &k, &v, 0);
    }
    // A failed begin comes here too, with txn still null, which mdb_txn_abort ignores. A failed
    // commit has already freed the transaction, so it must not be aborted.
    if (rc_ == 0)
      rc_ = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
  }
  return rc_ == 0;
}

// Returns LMDB's code, MDB_NOTFOUND for a missing key, and writes `out` only on success. Renewing
// takes a new snapshot, so earlier commits are seen. Calls must not overlap with each other or
// with Walk, since they share read_.
int Lmdb::Get(const RecordId& id, void* out) {
  int rc = mdb_txn_renew(read_);
  if (rc != 0) return rc;
  Key key(id);
  MDB_val k = key.val();
  MDB_val v;
  rc = mdb_get(read_, dbi_, &k, &v);
  // The value lies in the map and is valid only until the reset below, hence the copy first.
  if (rc == 0) std::memcpy(out, v.mv_data, kDataSize);
  mdb_txn_reset(read_);
  return rc;
}

int Lmdb::Put(const RecordId& id, const void* data) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return rc;
  Key key(id);
  MDB_val k = key.val();
  MDB_val v = Val(data, kDataSize);
  rc = mdb_put(txn, dbi_, &k, &v, 0);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc;
  }
  return mdb_txn_commit(txn);
}

// A missing key is an error here (MDB_NOTFOUND, transaction aborted), while DelMany passes over
// it.
int Lmdb::Del(const RecordId& id) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return rc;
  Key key(id);
  MDB_val k = key.val();
  rc = mdb_del(txn, dbi_, &k, nullptr);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc;
  }
  return mdb_txn_commit(txn);
}

// One transaction for the whole list: a real error undoes every deletion in it.
bool Lmdb::DelMany(const std::vector<RecordId>& ids) {
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
  for (const RecordId& id : ids) {
    Key key(id);
    MDB_val k = key.val();
    const int rc = mdb_del(txn, dbi_, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) {
      mdb_txn_abort(txn);
      return false;
    }
  }
  return mdb_txn_commit(txn) == 0;
}

bool Lmdb::PutMany(const std::vector<RecordId>& ids) {
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
  uint8_t data[kDataSize] = {};
  for (const RecordId& id : ids) {
    // Rebuilds the layout Fill wrote, so restored records match the originals; the bytes after the
    // id stay zero from the initializer.
    std::memcpy(data, id.data(), id.size());
    Key key(id);
    MDB_val k = key.val();
    MDB_val v = Val(data, kDataSize);
    if (mdb_put(txn, dbi_, &k, &v, 0) != 0) {
      mdb_txn_abort(txn);
      return false;
    }
  }
  return mdb_txn_commit(txn) == 0;
}

// Visits the records in ascending key order, overwriting the same two buffers each time, so the
// last record is left in them. Returns 0 for an empty database and also when the renew or the
// cursor fails.
uint64_t Lmdb::Walk(void* key_out, void* data_out) {
  if (mdb_txn_renew(read_) != 0) return 0;
  MDB_cursor* cursor = nullptr;
  uint64_t n = 0;
  if (mdb_cursor_open(read_, dbi_, &cursor) == 0) {
    MDB_val k;
    MDB_val v;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      std::memcpy(key_out, k.mv_data, 8);
      std::memcpy(data_out, v.mv_data, kDataSize);
      ++n;
    }
    mdb_cursor_close(cursor);
  }
  mdb_txn_reset(read_);
  return n;
}

namespace {

std::map<uint32_t, std::unique_ptr<Lmdb>>& Envs() {
  static std::map<uint32_t, std::unique_ptr<Lmdb>> envs;
  return envs;
}

}  // namespace

// Builds and fills the environment on first use, then returns the kept one. One that failed to
// open is kept as well, so callers check ok(). The reference is valid until DropLmdb.
Lmdb& LmdbFor(uint32_t limit) {
  auto& envs = Envs();
  auto it = envs.find(limit);
  if (it != envs.end()) return *it->second;
  // Setup must not show up in a benchmark's allocation count; the previous setting is put back
  // afterwards.
  const bool counting = SetCountingAllocations(false);
  auto env = std::make_unique<Lmdb>(Dir() + "lmdb-" + SizeName(limit));
  if (env->ok()) env->Fill(DatasetFor(limit).keys);
  SetCountingAllocations(counting);
  return *envs.emplace(limit, std::move(env)).first->second;
}

std::unique_ptr<Lmdb> FreshLmdbFor(uint32_t limit, const std::string& name) {
  // Numbers the directories, so repeated runs under the same name never copy into one already
  // used.
  static uint64_t made = 0;
  Lmdb& base = LmdbFor(limit);
  if (!base.ok()) return nullptr;
  const bool counting = SetCountingAllocations(false);
  const std::string dir =
      Dir() + "lmdb-" + name + "-" + SizeName(limit) + "." + std::to_string(++made);
  std::unique_ptr<Lmdb> env;
  if (base.CopyTo(dir)) env = std::make_unique<Lmdb>(dir, true);
  SetCountingAllocations(counting);
  return env;
}

void DropLmdb() { Envs().clear(); }

}  // namespace velk::bench
