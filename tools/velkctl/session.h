// A host with the module loaded and one VelkLedger object on it: what every
// command that goes through the module starts with.
#ifndef VELK_TOOLS_VELKCTL_SESSION_H_
#define VELK_TOOLS_VELKCTL_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "args.h"
#include "store/database.h"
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

// Prints "velkctl: <what> failed: <name> (0x<8 hex digits>)" to standard
// error and returns 1, the exit status of a failed operation.
int ReportFailure(const char* what, tERROR code);

// An absolute form of a database path (the real directory and the name as
// given), so that every velkctl naming one file names one database: the
// shared region is found by the path. The path as given when that fails.
std::string DatabasePath(const std::string& path);

// The header of the image an object is attached to, copied under the
// database lock. False when the object has no image or the lock is busy.
bool ReadLiveHeader(tavrin::Host& host, hOBJECT obj, velk::DatabaseHeader* out);

// Counts the records by enumerating them; a negative code on a failure.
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
  // When the module sends the eviction message, how many records it offered
  // is told on standard error. Needs the record size: call after the
  // database is loaded or made.
  void ReportEvictions();

  // Load, then Flags := the file's FileFlags unless --flags was given.
  // A failed Load is followed by a line on what to do about FILE, when
  // there is something to tell (FileHint).
  // Without --max-size, MaxDatabaseSize is raised to the file's cluster area
  // when that is larger than the module's default.
  // Reports a failure; returns the exit status.
  int Load(const std::string& path);
  int Save(const std::string& path);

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
  int receiver_ = 0;
  uint32_t record_size_ = 0;
};

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_SESSION_H_
