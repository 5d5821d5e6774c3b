// A host with the module loaded and one VelkLedger object on it: what every
// command that goes through the module starts with.
#ifndef VELK_TOOLS_VELKCTL_SESSION_H_
#define VELK_TOOLS_VELKCTL_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "dbfile.h"
#include "interrupt.h"
#include "live.h"
#include "tavrin/host.h"
#include "tavrin/velkledger.h"

namespace velkctl {

// The module loaded without --module: the file VELKCTL_MODULE names when it
// is set and not empty; else, installed, the installed module
// (VELKCTL_INSTALLED_MODULE, relative to the directory of this program),
// and in the build tree the module built beside it.
std::string DefaultModulePath();
// The same rule in words, for the help.
const char* DefaultModuleRule();

// The exit status of a command that discarded records (evictions), unless
// --allow-evictions: distinct from a failure (1) and wrong usage (2).
inline constexpr int kEvictionStatus = 3;

// Reports a failed call of the module on standard error and returns 1, the
// exit status of a failed operation: with --verbose first "velkctl: <what>
// failed: <name> (0x<8 hex digits>)"; then the reasons the module traced
// during the call, each as "velkctl: FILE: <reason>" (FILE when given), or
// the code in words when it traced none. A missing record (`key` given) is
// "velkctl: FILE: no record with key 0x<hex>". The code and the key are
// noted for the error object of --json (NoteFailure).
int ReportFailure(const char* what, tERROR code, const std::string& file = "",
                  const uint64_t* key = nullptr);
// The first line of that report alone (with --verbose; nothing without).
void ReportCode(const char* what, tERROR code);

// An absolute form of a database path (the real directory and the name as
// given), so that every velkctl naming one file names one database: the
// shared region is found by the path. The path as given when the directory
// cannot be resolved.
std::string DatabasePath(const std::string& path);

// Whether a live image of the database at `path` (absolute, as DatabasePath
// gives it) exists: the file its shared region is published as. The name
// follows the module's own rule for it (the XOR of the four words of the
// MD5 of the file's canonical path, as "VELK%08X", published as
// "/velk-<uid>-<name>" in /dev/shm); the tests check it against images the
// module makes. A region that exists may still be one whose holders
// all died; the module finds out when it loads FILE.
bool LiveImageExists(const std::string& path);
// The file that image is published as (it need not exist); "" when its
// name cannot be had.
std::string LiveImageFile(const std::string& path);

// The largest cluster area velkctl raises an object's MaxDatabaseSize to by
// itself, for a file that claims more than the default; beyond it the user
// gives --max-size.
inline constexpr uint32_t kAutoMaxSize = 0x40000000;  // 1 GiB

// Why FILE cannot name a database: its absolute path is longer than the
// module takes. "" when it can.
std::string PathProblem(const std::string& file);

// Counts the records in one pass of EnumRecords (index 0, 1, ... once
// each); a negative code on a failure. A signal stops the count early
// (Interrupted() tells).
int64_t CountRecords(tavrin::VelkLedger& db);

class Session {
 public:
  // The host traces to standard error up to the invocation's level; its
  // clock is fixed at --day when given.
  explicit Session(const Invocation& inv);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the module, makes the object, writes --max-size, --max-age and
  // --flags (when given) and completes it. Failures are reported; returns
  // the exit status (0: go on).
  int Open();
  // Counts the eviction messages (with --verbose, tells each one on
  // standard error) and, at the first, the records there were, against
  // which Summary judges how many records were discarded. Call once the
  // database is loaded or made.
  void WatchEvictions();
  // An UpdateRecord that added a record (rather than replacing one).
  void NoteAdded() { ++added_; }

  // A line on standard error for what evictions and compaction removed,
  // when they removed something, unless --quiet: the records discarded, the
  // clusters they were in, and what would have kept them (a --max-size, or
  // keys spread over their high bits when no size would). Returns `status`,
  // or kEvictionStatus for a successful command that discarded records
  // without --allow-evictions.
  int Summary(int status);
  // Records removed by the compactions of Save so far.
  int64_t compacted() const { return compacted_; }
  // Of those, the records whose LastAccessDay lay after the day of the save
  // (a clock set back): compaction counts their age modulo 2^32.
  int64_t compacted_future() const { return compacted_future_; }

  // Load, then Flags := the file's FileFlags unless --flags was given.
  // A failed Load is followed by a line on what to do about FILE, when
  // there is something to tell (FileHint).
  // Without --max-size, MaxDatabaseSize is raised to the file's cluster area
  // when that is larger than the module's default.
  // Reports a failure; returns the exit status.
  // A --max-size below FILE's cluster area is refused (exit 2) with the
  // size it needs.
  int Load(const std::string& path);
  // Save at the host day of --day (or today); with the compact flag, the
  // records it removed are counted.
  int Save(const std::string& path);
  // Saves when --flags differs from the FileFlags the file was loaded with
  // (a change even when no record changed); 0 otherwise.
  int SaveIfFlagsChanged(const std::string& path);
  bool FlagsChanged() const;
  // FileFlags of the loaded file.
  uint32_t file_flags() const { return file_flags_; }

  // The host clock at the start of `day`, for the next record method: the
  // LastAccessDay it gives a record. ClockAsGiven returns to --day or the
  // system clock.
  void SetDay(uint32_t day);
  // The same for another object of the same host.
  void SetDayOf(hOBJECT obj, uint32_t day);
  void ClockAsGiven();
  // The day of --day, or of the system clock.
  uint32_t Today() const;

  // The image's header, copied under the database lock. False without one.
  bool Header(velk::DatabaseHeader* out);
  // RecordDataSize of the database (GetDBInfo); reports a failure.
  int DataSize(uint32_t* out);

  // Record methods, waiting while the lock is busy (they give up after
  // 500 ms each time).
  tERROR UpdateRecord(uint64_t key, const void* data);
  tERROR GetRecord(uint64_t key, void* data);
  tERROR DeleteRecord(uint64_t key);
  tERROR EnumRecords(uint32_t index, uint64_t* key, void* data);

  tavrin::Host& host() { return *host_; }
  tavrin::VelkLedger& db() { return *db_; }

 private:
  const Invocation& inv_;
  std::unique_ptr<tavrin::Host> host_;
  std::unique_ptr<tavrin::VelkLedger> db_;
  // Tells a long wait for the database lock; goes before the host.
  std::unique_ptr<LockWaitWatch> watch_;
  int receiver_ = 0;
  uint32_t record_size_ = 0;
  uint32_t file_flags_ = 0;
  // The records before this process's first eviction, less those it had
  // added and plus those compaction had removed by then.
  int64_t start_records_ = -1;
  int64_t added_ = 0;
  int64_t messages_ = 0;
  int64_t compacted_ = 0;
  int64_t compacted_told_ = 0;
  int64_t compacted_future_ = 0;
  int64_t compacted_future_told_ = 0;
  // What the eviction messages showed: the clusters (the first few), the
  // ClusterBits at which the records of every such cluster would have
  // spread to half-full clusters (33: at none), and the bits at the time.
  std::vector<uint32_t> evicted_clusters_;
  uint32_t evicted_cluster_count_ = 0;
  uint32_t clusters_then_ = 0;
  uint32_t bits_needed_ = 0;
  bool unsplittable_ = false;
  void NoteEviction(const uint8_t* records, tDWORD bytes);
};

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_SESSION_H_
