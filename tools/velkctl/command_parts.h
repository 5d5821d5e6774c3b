// What the commands of velkctl share: their reports of a problem, the
// start and end of a command that loads FILE, the empty file that claims a
// path for a database to be made, and one record's line of list or dump.
#ifndef VELK_TOOLS_VELKCTL_COMMAND_PARTS_H_
#define VELK_TOOLS_VELKCTL_COMMAND_PARTS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "session.h"

namespace velkctl {

// "velkctl: PROBLEM" on standard error; 2, the exit status of wrong usage.
int Usage(const std::string& problem);
// The same; 1, the exit status of a failed operation.
int Fail(const std::string& problem);

// The second line after bad DATA: what DATA may be for this FILE.
void DataHint(const std::string& file, uint32_t size);

// A line on what to do about FILE after a failure to read it, when there
// is something to tell.
void Hint(const std::string& file, const std::string& path, bool tell_problem);

// Loads FILE into a session; the exit status (0: loaded).
int Open(Session* s, const std::string& path);

// The end of a command that loaded FILE and changed no record: saved when
// --flags asks for another form.
int Finish(Session* s, const std::string& path, int status);

// ", \"warnings\": [WARNING]" of a JSON document, when there is one.
void PutJsonWarning(const std::string& warning);

// The most bytes RecordLine writes for data of `size` bytes.
size_t RecordLineCapacity(size_t size);

// One record's line of list ("KEY DATA\n") or dump ("KEY DATA DAY\n"), or
// its JSON object (after `separator`), into `out` (RecordLineCapacity
// bytes); its length. No allocation: it runs once per record.
size_t RecordLine(char* out, bool json, const char* separator, uint64_t key, const uint8_t* data,
                  size_t size, const uint32_t* day);

// The empty file `create` claims its path with, so that of two creators one
// is refused; Save replaces it. Removed again unless kept, and only while
// it is still the file we made.
class Placeholder {
 public:
  explicit Placeholder(std::string path) : path_(std::move(path)) {}
  ~Placeholder();
  Placeholder(const Placeholder&) = delete;
  Placeholder& operator=(const Placeholder&) = delete;

  // Makes the file, which must not exist: 0, or errno.
  int Make();
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool made_ = false;
  bool kept_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_COMMAND_PARTS_H_
