#include "interrupt.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace velkctl {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Set by the handler; read by every loop, once per line or record.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler writes it");
bool g_catching = false;
constexpr size_t kOutputBuffer = 256 * 1024;
pid_t g_main_thread = 0;

// Signals that asked velkctl to stop (SIGPIPE is no request of a user).
std::atomic<int> g_asked{0};
// The main thread waits for input or output of its own (no lock wait).
std::atomic<bool> g_own_wait{false};

// Only the first signal is the one velkctl reports in its exit status.
void Note(int signo) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signo, std::memory_order_relaxed);
}

void Say(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// A signal received, once whichever thread took it. The first asks the
// command to stop after the step it is in; a second ends velkctl now, for
// the step may be a call of the module that waits 30 s for the database
// lock and reads no flag. Should the main thread hold the lock at that
// moment, the lock is left owner-died, and the next process that takes it
// finishes from the image's journal whatever operation was cut short: the
// same as if velkctl had been killed, which every database survives. The
// file keeps its last save (Save writes a new file and renames it).
// Async-signal-safe.
void Received(int signo) {
  Note(signo);
  if (signo == SIGPIPE) return;
  if (g_asked.fetch_add(1, std::memory_order_relaxed) == 0) return;
  Say("velkctl: second signal: ending now, without saving what was applied since the last "
      "save\n");
  _exit(128 + signo);
}

// Runs on the main thread where it lets the signals in for a wait. A signal
// the catching thread took and sent on to the main thread (to end such a
// wait) was counted there already.
extern "C" void OnSignal(int signo, siginfo_t* info, void*) {
  const int saved = errno;
  if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != getpid()) Received(signo);
  errno = saved;
}

// ---- telling a wait for the lock ----

struct Watch {
  std::function<uint32_t()> holder_pid;
  std::string segment;
};
std::mutex g_watch_mu;
Watch* g_watch = nullptr;  // under g_watch_mu
// What the catching thread saw, by it alone.
std::optional<std::chrono::steady_clock::time_point> g_waiting_since;
uint32_t g_told_pid = 0;  // the holder the last message named
bool g_told = false;      // a wait was told and has not ended

std::string ReadSmallFile(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char chunk[4096];
  while (text.size() < limit) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Whether the main thread sleeps in the kernel (a futex wait is such a
// sleep; reading a file or working is not).
bool MainThreadSleeps() {
  const std::string stat =
      ReadSmallFile("/proc/self/task/" + std::to_string(g_main_thread) + "/stat", 4096);
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// One look, every tick of the catching thread.
void LookAtLockWait() {
  std::lock_guard lock(g_watch_mu);
  if (g_watch == nullptr) {
    g_waiting_since.reset();
    g_told = false;
    return;
  }
  const uint32_t pid = g_own_wait.load(std::memory_order_relaxed) ? 0 : g_watch->holder_pid();
  const bool other = pid != 0 && pid != static_cast<uint32_t>(getpid());
  if (!other) {
    // The lock is free or this process's: a wait that was told is over.
    g_waiting_since.reset();
    g_told = false;
    g_told_pid = 0;
    return;
  }
  if (!MainThreadSleeps()) {
    g_waiting_since.reset();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!g_waiting_since) g_waiting_since = now;
  if (now - *g_waiting_since < std::chrono::seconds(1) || pid == g_told_pid) return;
  const std::string words = DescribeHolder(pid, g_watch->segment);
  std::fprintf(stderr, "velkctl: waiting for the database lock, held by %s\n", words.c_str());
  g_told_pid = pid;
  g_told = true;
}

sigset_t CaughtSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

// The one thread that takes the signals while the main thread has them
// blocked, so that no system call of the main thread (the module's among
// them) is ever cut short, and the main thread learns of a signal from a
// flag alone. A signal taken here is sent on to the main thread too, where
// it waits, blocked, for the next wait to let it in and end it. Between
// signals it looks at the main thread five times a second.
void* CatchingThread(void*) {
  const sigset_t set = CaughtSet();
  while (true) {
    const struct timespec tick = {0, 200 * 1000 * 1000};
    const int signo = sigtimedwait(&set, nullptr, &tick);
    if (signo > 0) {
      Received(signo);
      syscall(SYS_tgkill, static_cast<pid_t>(getpid()), g_main_thread, signo);
      if (signo != SIGPIPE && g_told) {
        std::fprintf(stderr,
                     "velkctl: stopping once the call waiting for the lock is done; a second "
                     "signal ends velkctl now\n");
      }
    }
    LookAtLockWait();
  }
  return nullptr;
}

// The main thread waits on its own behalf: a sleep then is no lock wait.
class OwnWait {
 public:
  OwnWait() { g_own_wait.store(true, std::memory_order_relaxed); }
  ~OwnWait() { g_own_wait.store(false, std::memory_order_relaxed); }
  OwnWait(const OwnWait&) = delete;
  OwnWait& operator=(const OwnWait&) = delete;
};

// The signals let in for the length of one wait.
class SignalsLetIn {
 public:
  SignalsLetIn() {
    if (!g_catching) return;
    const sigset_t set = CaughtSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  ~SignalsLetIn() {
    if (!g_catching) return;
    const sigset_t set = CaughtSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  SignalsLetIn(const SignalsLetIn&) = delete;
  SignalsLetIn& operator=(const SignalsLetIn&) = delete;
};

// Waits until `fd` is ready for `events`, the signals let in for the wait
// only (atomically, so that none slips in before it). False after a signal.
bool WaitFor(int fd, short events) {
  if (!g_catching) return true;
  sigset_t during;
  pthread_sigmask(SIG_BLOCK, nullptr, &during);
  for (int s : kSignals) sigdelset(&during, s);
  struct pollfd p = {fd, events, 0};
  OwnWait own;
  while (Interrupted() == 0) {
    const int r = ppoll(&p, 1, nullptr, &during);
    if (r > 0 || (r < 0 && errno != EINTR)) return true;  // read or write tells an error
  }
  return false;
}

}  // namespace

LockWaitWatch::LockWaitWatch(std::function<uint32_t()> holder_pid, std::string segment) {
  std::lock_guard lock(g_watch_mu);
  g_watch = new Watch{std::move(holder_pid), std::move(segment)};
}

LockWaitWatch::~LockWaitWatch() {
  std::lock_guard lock(g_watch_mu);
  delete g_watch;
  g_watch = nullptr;
}

std::string DescribeHolder(uint32_t pid, const std::string& segment) {
  // The segment has the holder's pid in its own pid namespace: here that
  // number may be nobody, or another process. Every process that takes the
  // lock keeps its segment mapped.
  const std::string proc = "/proc/" + std::to_string(pid);
  if (segment.empty() ||
      ReadSmallFile(proc + "/maps", 16 << 20).find(segment) == std::string::npos) {
    return "another process";
  }
  std::string line = ReadSmallFile(proc + "/cmdline", 4096);
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line) {
    if (c == '\0') c = ' ';
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (line.size() > 200) line = line.substr(0, 197) + "...";
  return "pid " + std::to_string(pid) + (line.empty() ? "" : " (" + line + ")");
}

void CatchSignals() {
  struct sigaction action = {};
  action.sa_sigaction = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait that lets signals in ends with EINTR.
  action.sa_flags = SA_SIGINFO;
  const sigset_t set = CaughtSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_main_thread = static_cast<pid_t>(syscall(SYS_gettid));
  for (int s : kSignals) sigaction(s, &action, nullptr);
  // The thread starts with the signals blocked, as its creator has them,
  // and takes them with sigtimedwait. Without it, signals are still seen
  // where the main thread waits.
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_create(&thread, &attr, CatchingThread, nullptr);
  pthread_attr_destroy(&attr);
  g_catching = true;
}

int Interrupted() { return g_signal.load(std::memory_order_relaxed); }

void NoteBrokenPipe() { Note(SIGPIPE); }

int StatusAfterSignals(int status) {
  const int signo = Interrupted();
  return signo != 0 ? 128 + signo : status;
}

int OpenInput(const std::string& path) {
  SignalsLetIn in;
  OwnWait own;
  if (Interrupted() != 0) {
    errno = EINTR;
    return -1;
  }
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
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
