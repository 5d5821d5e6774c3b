// Signals end a command the way an error does. SIGINT, SIGTERM, SIGHUP and
// SIGPIPE are blocked for the whole run, so that no system call of the
// module is ever cut short by one; velkctl lets them in only where it waits
// itself (for input, for its output to be taken) and asks for them between
// steps of its own loops. The command then stops, saves what it applied,
// closes the database and exits with 128 + the signal's number.
#ifndef VELK_TOOLS_VELKCTL_INTERRUPT_H_
#define VELK_TOOLS_VELKCTL_INTERRUPT_H_

#include <cstddef>
#include <string>

namespace velkctl {

// Installs the handlers (they only note the first signal) and blocks the
// signals. Once per process, before the module is loaded.
void CatchSignals();

// The first signal received, or 0. Takes in a signal that is pending.
int Interrupted();
// Notes SIGPIPE: output that a closed pipe refused ends the command as the
// signal would.
void NoteBrokenPipe();

// The exit status after a signal: 128 + its number, or `status` without one.
int StatusAfterSignals(int status);

// Opens `path` for reading; a signal interrupts the wait of a FIFO's open.
// The descriptor, or -1 with errno.
int OpenInput(const std::string& path);

// Lines of a descriptor, read as they arrive; a signal ends the wait.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its '\n'. False at the end of the input, on a
  // read error (error() tells) or once a signal was received.
  bool Next(std::string* line);
  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  size_t at_ = 0;
  bool end_ = false;
  int error_ = 0;
};

// Standard output for many lines: buffered, written with the signals let
// in, so that a reader that takes nothing cannot hold velkctl past a
// signal. False once a write failed (a closed pipe notes SIGPIPE).
class Output {
 public:
  ~Output() { Flush(); }
  bool Put(const std::string& text);
  bool Flush();
  bool failed() const { return failed_; }

 private:
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_INTERRUPT_H_
