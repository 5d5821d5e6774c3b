/*
 * Failure messages go to standard error and return the exit status, so a command can report and
 * return in one statement. A command that loads a database goes through Open, which loads only
 * once the session itself has opened, and ends in Finish, which saves if needed and then lets the
 * session sum up. Record lines are built in a buffer the caller sizes with RecordLineCapacity,
 * without a terminating NUL.
 */
#include "command_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dbfile.h"
#include "json.h"

namespace velkctl {

int Usage(const std::string& problem) {
  // Flushed first so that output already printed comes before the message when both streams go to
  // one place.
  std::fflush(stdout);
  std::fprintf(stderr, "velkctl: %s\n", problem.c_str());
  return 2;
}

int Fail(const std::string& problem) {
  std::fflush(stdout);
  std::fprintf(stderr, "velkctl: %s\n", problem.c_str());
  return 1;
}

void DataHint(const std::string& file, uint32_t size) {
  std::fprintf(stderr,
               "velkctl: %s has RecordDataSize %u: DATA takes at most %u hex digits, without "
               "0x, and is padded with zero bytes\n",
               file.c_str(), size, 2 * size);
}

void Hint(const std::string& file, const std::string& path, bool tell_problem) {
  if (const std::string hint = FileHint(file, path, tell_problem); !hint.empty()) {
    std::fprintf(stderr, "velkctl: %s\n", hint.c_str());
  }
}

// The longest fixed part is 62 bytes: JSON with a two-byte separator, 16 key digits and a
// ten-digit day. Longer labels or separators need a larger constant.
size_t RecordLineCapacity(size_t size) { return 64 + 2 * size; }

size_t RecordLine(char* out, bool json, const char* separator, uint64_t key, const uint8_t* data,
                  size_t size, const uint32_t* day) {
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  char* p = out;
  const auto put = [&p](const char* text) {
    const size_t n = std::strlen(text);
    p = std::copy(text, text + n, p);
  };
  if (json) {
    put(separator);
    put("  {\"key\": \"");
  }
  // Leading zeros stay, so the key is 16 digits wide: 0x1F gives 000000000000001F.
  for (int shift = 60; shift >= 0; shift -= 4) *p++ = kUpper[(key >> shift) & 15];
  put(json ? "\", \"data\": \"" : " ");
  for (size_t i = 0; i < size; ++i) {
    *p++ = kLower[data[i] >> 4];
    *p++ = kLower[data[i] & 15];
  }
  if (day != nullptr) {
    put(json ? "\", \"day\": " : " ");
    char digits[12];
    int n = 0;
    uint32_t v = *day;
    // Digits come out lowest first and are copied back reversed; the do loop makes day 0 print as
    // "0".
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    put(json ? "}" : "\n");
  } else {
    put(json ? "\"}" : "\n");
  }
  return static_cast<size_t>(p - out);
}

int Open(Session* s, const std::string& path) {
  if (const int status = s->Open(); status != 0) return status;
  return s->Load(path);
}

int Finish(Session* s, const std::string& path, int status) {
  // The save is tried even after a failure, but its status replaces only a 0, so the first failure
  // is the one returned.
  if (const int saved = s->SaveIfFlagsChanged(path); saved != 0 && status == 0) status = saved;
  return s->Summary(status);
}

void PutJsonWarning(const std::string& warning) {
  if (!warning.empty()) std::printf(", \"warnings\": [%s]", JsonString(warning).c_str());
}

Placeholder::~Placeholder() {
  struct stat st;
  // Device and inode must both match, so a file that has since taken this path is left alone.
  if (made_ && !kept_ && lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    unlink(path_.c_str());
  }
}

int Placeholder::Make() {
  // O_EXCL makes the check and the creation one step: an existing path, even a dangling symlink,
  // fails with EEXIST.
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    made_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  close(fd);
  return 0;
}

}  // namespace velkctl
