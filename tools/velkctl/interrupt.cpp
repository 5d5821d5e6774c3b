#include "interrupt.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace velkctl {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
volatile sig_atomic_t g_signal = 0;
bool g_catching = false;

// Only the first signal counts: a second Ctrl-C while the file is saved
// changes nothing.
void Note(int signo) {
  if (g_signal == 0) g_signal = signo;
}

extern "C" void OnSignal(int signo) { Note(signo); }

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
  for (int s : kSignals) sigaction(s, &action, nullptr);
  const sigset_t set = CaughtSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_catching = true;
}

int Interrupted() {
  if (g_signal != 0 || !g_catching) return g_signal;
  sigset_t pending;
  if (sigpending(&pending) == 0) {
    for (int s : kSignals) {
      if (sigismember(&pending, s)) Note(s);
    }
  }
  return g_signal;
}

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

bool Output::Put(const std::string& text) {
  buffer_ += text;
  return buffer_.size() < 65536 ? !failed_ : Flush();
}

bool Output::Flush() {
  std::fflush(stdout);  // what printf wrote before comes first
  size_t at = 0;
  while (!failed_ && at < buffer_.size()) {
    if (Interrupted() != 0) {
      failed_ = true;
      break;
    }
    if (!WaitFor(STDOUT_FILENO, POLLOUT)) {
      failed_ = true;
      break;
    }
    // Ready for writing, a pipe takes PIPE_BUF bytes without blocking.
    const ssize_t n =
        write(STDOUT_FILENO, buffer_.data() + at, std::min<size_t>(buffer_.size() - at, PIPE_BUF));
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
