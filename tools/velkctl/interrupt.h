// Signals end a command the way an error does. The handler of SIGINT,
// SIGTERM, SIGHUP and SIGPIPE only sets a flag that the loops read between
// steps (a load, no system call), and wakes velkctl's own waits (for input,
// for its output to be taken); it is installed to restart the system calls
// it interrupts, so that the module's calls go on untouched, and velkctl
// starts no thread for it. The command then stops, saves what it applied,
// closes the database and exits with 128 + the signal's number. A wait for
// the database lock inside a call of the module reads no flag, so a second
// SIGINT, SIGTERM or SIGHUP ends velkctl at once, without saving.
#ifndef VELK_TOOLS_VELKCTL_INTERRUPT_H_
#define VELK_TOOLS_VELKCTL_INTERRUPT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/host.h"

namespace velkctl {

// Installs the handlers (they only note the first signal, and end velkctl
// at the second). Once per process, before the module is loaded.
void CatchSignals();

// While one of these exists, a wait of `host` for a lock that has lasted a
// second (the host tells it, on the waiting thread) is told on standard
// error, once: when the lock's holder is another process. It names that
// process by its pid and command line when the process of that pid here has
// `segment` (the lock's file) mapped, and as "another process" otherwise
// (one in another pid namespace, or gone). Session keeps one for the life of
// its host: the calls that wait for the lock are the module's and its direct
// reads, and some are made by the commands themselves.
class LockWaitWatch {
 public:
  // `lock` names the lock, `segment` its file.
  LockWaitWatch(tavrin::Host& host, const std::string& lock, std::string segment);
  ~LockWaitWatch();
  LockWaitWatch(const LockWaitWatch&) = delete;
  LockWaitWatch& operator=(const LockWaitWatch&) = delete;

  // For a call repeated while the lock is busy (a record method gives up
  // after 500 ms, too soon for the host to tell): tells the wait as the
  // host would, once the repeats have lasted tavrin::kLongLockWaitMs; then
  // RepeatsEnded when they end. Without a watch, nothing is told.
  static void Repeating(std::chrono::steady_clock::duration waited);
  static void RepeatsEnded();

 private:
  tavrin::Host& host_;
  tavrin::Mutex lock_;  // for its holder's pid
  std::string segment_;
  bool told_ = false;  // of the repeats
};

// The first signal received, or 0.
int Interrupted();
// Notes SIGPIPE: output that a closed pipe refused ends the command as the
// signal would.
void NoteBrokenPipe();

// The exit status after a signal: 128 + its number, or `status` without one.
int StatusAfterSignals(int status);

// Opens `path` for reading, not blocking (LineReader waits for input). The
// descriptor, or -1 with errno (EINTR once a signal was received).
int OpenInput(const std::string& path);

// Lines of a descriptor, read as they arrive in large reads; a signal ends
// the wait.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its '\n', as a view of the reader's buffer that
  // holds until the next call. False at the end of the input, on a read
  // error (error() tells) or once a signal was received.
  bool Next(std::string_view* line);
  int error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;   // the first byte not yet handed out
  size_t filled_ = 0;  // the bytes read into buffer_
  bool end_ = false;
  int error_ = 0;
};

// Standard output for many lines: buffered, written with the signals let
// in, so that a reader that takes nothing cannot hold velkctl past a
// signal. A file or device that is no terminal is written at once (it never
// waits for a reader); a pipe is written as much as it has room for after
// each wait. False once a write failed (a closed pipe notes SIGPIPE).
class Output {
 public:
  Output();
  ~Output() { Flush(); }
  bool Put(const std::string& text) { return Put(text.data(), text.size()); }
  bool Put(const char* text, size_t size);
  bool Flush();
  bool failed() const { return failed_; }

 private:
  std::string buffer_;
  bool failed_ = false;
  bool waits_ = true;  // a pipe, socket or terminal: its reader may take nothing
  int pipe_size_ = 0;  // of a pipe: its capacity
  size_t Room() const;
};

}  // namespace velkctl

#endif  // VELK_TOOLS_VELKCTL_INTERRUPT_H_
