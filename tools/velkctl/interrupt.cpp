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
#include <cstdio>

namespace velkctl {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Set by the handler; read by every loop, once per line or record.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler writes it");
bool g_catching = false;
constexpr size_t kOutputBuffer = 256 * 1024;
pid_t g_main_thread = 0;

// Only the first signal counts: a second Ctrl-C while the file is saved
// changes nothing.
void Note(int signo) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signo, std::memory_order_relaxed);
}

// Runs on the catching thread, or on the main thread where it lets the
// signals in for a wait. A signal the catching thread took is sent on to
// the main thread too, where it waits, blocked, for the next wait to let it
// in and end it.
extern "C" void OnSignal(int signo) {
  const int saved = errno;
  Note(signo);
  if (static_cast<pid_t>(syscall(SYS_gettid)) != g_main_thread) {
    syscall(SYS_tgkill, static_cast<pid_t>(getpid()), g_main_thread, signo);
  }
  errno = saved;
}

// The one thread with the signals unblocked: their handler runs here, so
// that no system call of the main thread (the module's among them) is ever
// cut short, and the main thread learns of a signal from a flag alone.
void* CatchingThread(void*) {
  sigset_t during;
  pthread_sigmask(SIG_BLOCK, nullptr, &during);
  for (int s : kSignals) sigdelset(&during, s);
  while (true) sigsuspend(&during);
  return nullptr;
}

sigset_t CaughtSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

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
  while (Interrupted() == 0) {
    const int r = ppoll(&p, 1, nullptr, &during);
    if (r > 0 || (r < 0 && errno != EINTR)) return true;  // read or write tells an error
  }
  return false;
}

}  // namespace

void CatchSignals() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait that lets signals in ends with EINTR
  const sigset_t set = CaughtSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_main_thread = static_cast<pid_t>(syscall(SYS_gettid));
  for (int s : kSignals) sigaction(s, &action, nullptr);
  // The thread starts with the signals blocked, as its creator has them,
  // and lets them in only while it sleeps. Without it, signals are still
  // seen where the main thread waits.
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
  if (Interrupted() != 0) {
    errno = EINTR;
    return -1;
  }
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

bool LineReader::Next(std::string* line) {
  while (true) {
    if (Interrupted() != 0) return false;
    const size_t newline = buffer_.find('\n', at_);
    if (newline != std::string::npos) {
      line->assign(buffer_, at_, newline - at_);
      at_ = newline + 1;
      return true;
    }
    if (end_) {
      if (at_ >= buffer_.size()) return false;
      line->assign(buffer_, at_);  // a last line without its '\n'
      at_ = buffer_.size();
      return true;
    }
    buffer_.erase(0, at_);
    at_ = 0;
    char chunk[65536];
    if (!WaitFor(fd_, POLLIN)) return false;
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) end_ = true;
    buffer_.append(chunk, static_cast<size_t>(n));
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
