#include "interrupt.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "holders.h"

namespace velkctl {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Set by the handler; read by every loop, once per line or record.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler writes it");
// Signals that asked velkctl to stop (SIGPIPE is no request of a user).
std::atomic<int> g_asked{0};
// A wait for the lock was told and has not ended.
std::atomic<bool> g_told{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads it");
// The pipe the handler writes a byte to, so that a wait of velkctl's own
// ends at a signal however close before the wait the signal came; -1 before
// CatchSignals.
int g_wake[2] = {-1, -1};
constexpr size_t kOutputBuffer = 256 * 1024;

// Only the first signal is the one velkctl reports in its exit status.
void Note(int signo) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signo, std::memory_order_relaxed);
}

void Say(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// The first signal asks the command to stop after the step it is in; a
// second ends velkctl now, for the step may be a call of the module that
// waits 30 s for the database lock and reads no flag. Should velkctl hold
// the lock at that moment, the lock is left owner-died, and the next process
// that takes it finishes from the image's journal whatever operation was cut
// short: the same as if velkctl had been killed, which every database
// survives. The file keeps its last save (Save writes a new file and renames
// it). Async-signal-safe.
extern "C" void OnSignal(int signo) {
  const int saved = errno;
  Note(signo);
  if (g_wake[1] >= 0) {
    const char byte = 1;
    const ssize_t ignored = write(g_wake[1], &byte, 1);  // a full pipe has said it already
    (void)ignored;
  }
  if (signo != SIGPIPE) {
    if (g_asked.fetch_add(1, std::memory_order_relaxed) == 0) {
      if (g_told.load(std::memory_order_relaxed)) {
        Say("velkctl: stopping once the call waiting for the lock is done; a second signal ends "
            "velkctl now\n");
      }
    } else {
      Say("velkctl: second signal: ending now, without saving what was applied since the last "
          "save\n");
      _exit(128 + signo);
    }
  }
  errno = saved;
}

// Waits until `fd` is ready for `events`. False once a signal was received,
// whether before the wait or during it.
bool WaitFor(int fd, short events) {
  struct pollfd p[2] = {{fd, events, 0}, {g_wake[0], POLLIN, 0}};
  // Without the pipe (none could be made) the wait is the descriptor's
  // alone: a signal still ends it (poll is never restarted), but for one
  // that comes just before it.
  const nfds_t count = g_wake[0] >= 0 ? 2 : 1;
  while (Interrupted() == 0) {
    const int r = poll(p, count, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[0].revents != 0) return true;  // read or write tells an error
  }
  return false;
}

// A descriptor that is none of the standard ones (one of them may be closed
// at the start, and the next open would take its number).
int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

}  // namespace

namespace {

// The session's watch, for the calls it repeats.
LockWaitWatch* g_watch = nullptr;

// Tells a wait for the lock held by `pid`, when that is another process.
void TellWait(uint32_t pid, const std::string& segment) {
  // The lock free again, or taken by this process: nothing to tell.
  if (pid == 0 || pid == static_cast<uint32_t>(getpid())) return;
  const std::string words = DescribeHolder(pid, segment);
  std::fprintf(stderr, "velkctl: waiting for the database lock, held by %s\n", words.c_str());
  g_told.store(true, std::memory_order_relaxed);
}

}  // namespace

LockWaitWatch::LockWaitWatch(tavrin::Host& host, const std::string& lock, std::string segment)
    : host_(host), lock_(host, lock), segment_(std::move(segment)) {
  tavrin::LockWaitListener listener;
  listener.waiting = [this](uint32_t pid) { TellWait(pid, segment_); };
  listener.ended = [] { g_told.store(false, std::memory_order_relaxed); };
  host_.SetLockWaitListener(std::move(listener));
  g_watch = this;
}

LockWaitWatch::~LockWaitWatch() {
  host_.SetLockWaitListener({});
  g_watch = nullptr;
}

void LockWaitWatch::Repeating(std::chrono::steady_clock::duration waited) {
  if (g_watch == nullptr || g_watch->told_ ||
      waited < std::chrono::milliseconds(tavrin::kLongLockWaitMs)) {
    return;
  }
  g_watch->told_ = true;
  TellWait(g_watch->lock_.HolderPid(), g_watch->segment_);
}

void LockWaitWatch::RepeatsEnded() {
  if (g_watch == nullptr || !g_watch->told_) return;
  g_watch->told_ = false;
  g_told.store(false, std::memory_order_relaxed);
}

void CatchSignals() {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    const int read_end = AboveStandard(wake[0]);
    const int write_end = AboveStandard(wake[1]);
    if (read_end >= 0 && write_end >= 0) {
      g_wake[0] = read_end;
      g_wake[1] = write_end;
    } else {
      if (read_end >= 0) close(read_end);
      if (write_end >= 0) close(write_end);
    }
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  // One handler at a time: the count of requests stays exact.
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  // The module's system calls go on after the handler as if nothing came.
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) sigaction(s, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int Interrupted() { return g_signal.load(std::memory_order_relaxed); }

void NoteBrokenPipe() { Note(SIGPIPE); }

int StatusAfterSignals(int status) {
  const int signo = Interrupted();
  return signo != 0 ? 128 + signo : status;
}

int OpenInput(const std::string& path) {
  if (Interrupted() != 0) {
    errno = EINTR;
    return -1;
  }
  // Not blocking: the open of a FIFO waits for no writer, and reads wait in
  // WaitFor, where a signal ends the wait.
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

bool LineReader::Next(std::string_view* line) {
  // Reads go straight into the buffer, a megabyte at a time; a line is
  // handed out where it lies, and only a partial one at the end of the
  // bytes read is moved to the front before the next read.
  constexpr size_t kRead = size_t{1} << 20;
  size_t scanned = begin_;  // the bytes before it hold no '\n'
  while (true) {
    if (Interrupted() != 0) return false;
    const char* base = buffer_.data();
    if (const void* newline =
            filled_ > scanned ? std::memchr(base + scanned, '\n', filled_ - scanned) : nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(newline) - base);
      *line = std::string_view(base + begin_, at - begin_);
      begin_ = at + 1;
      return true;
    }
    if (end_) {
      if (begin_ >= filled_) return false;
      *line = std::string_view(base + begin_, filled_ - begin_);  // a last line without its '\n'
      begin_ = filled_;
      return true;
    }
    const size_t partial = filled_ - begin_;
    if (begin_ > 0) std::memmove(buffer_.data(), base + begin_, partial);
    begin_ = 0;
    filled_ = partial;
    scanned = partial;
    if (buffer_.size() - filled_ < kRead) buffer_.resize(filled_ + kRead);
    if (!WaitFor(fd_, POLLIN)) return false;
    const ssize_t n = read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) end_ = true;
    filled_ += static_cast<size_t>(n);
  }
}

Output::Output() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) == 0 && !isatty(STDOUT_FILENO)) {
    waits_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    if (S_ISFIFO(st.st_mode)) pipe_size_ = std::max(0, fcntl(STDOUT_FILENO, F_GETPIPE_SZ));
  }
  buffer_.reserve(kOutputBuffer);
}

bool Output::Put(const char* text, size_t size) {
  buffer_.append(text, size);
  return buffer_.size() < kOutputBuffer ? !failed_ : Flush();
}

// What a write of a pipe that polled ready takes without blocking: at
// least PIPE_BUF; what the pipe lacks of its capacity, when it tells.
size_t Output::Room() const {
  int queued = 0;
  if (pipe_size_ > 0 && ioctl(STDOUT_FILENO, FIONREAD, &queued) == 0 && queued >= 0 &&
      pipe_size_ - queued > PIPE_BUF) {
    return static_cast<size_t>(pipe_size_ - queued);
  }
  return PIPE_BUF;
}

bool Output::Flush() {
  std::fflush(stdout);  // what printf wrote before comes first
  size_t at = 0;
  while (!failed_ && at < buffer_.size()) {
    if (Interrupted() != 0) {
      failed_ = true;
      break;
    }
    if (waits_ && !WaitFor(STDOUT_FILENO, POLLOUT)) {
      failed_ = true;
      break;
    }
    const size_t chunk = waits_ ? std::min(buffer_.size() - at, Room()) : buffer_.size() - at;
    const ssize_t n = write(STDOUT_FILENO, buffer_.data() + at, chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      if (errno == EPIPE) NoteBrokenPipe();
      failed_ = true;
      break;
    }
    at += static_cast<size_t>(n);
  }
  buffer_.clear();
  return !failed_;
}

}  // namespace velkctl
