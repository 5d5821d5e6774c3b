// The temporary directory and its files, over POSIX.
#include "platform/fs.h"

#include <dirent.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/system.h"

namespace velk::platform {
namespace {

constexpr char kDefaultTempDir[] = "/tmp";
constexpr char kTempSuffix[] = ".tmp";

void FailWith(int error) { SetLastError(static_cast<uint32_t>(error)); }

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

static_assert(kMaxPathSize == PATH_MAX);

// How many links a path may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;

bool Fail(int error) {
  FailWith(error);
  return false;
}

// Copies `length` bytes of `text` and a NUL into `out` of PATH_MAX bytes.
bool CopyPath(char* out, const char* text, size_t length) {
  if (length >= PATH_MAX) return Fail(ENAMETOOLONG);
  std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

// Replaces `path` (PATH_MAX bytes) by what its final links lead to: itself
// when it is no link or does not exist.
bool FollowFinalLinks(char* path) {
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? true : Fail(errno);
    if (!S_ISLNK(st.st_mode)) return true;
    if (hops == kMaxLinks) return Fail(ELOOP);
    char link[PATH_MAX];
    const ssize_t n = readlink(path, link, sizeof link - 1);
    if (n < 0) return Fail(errno);
    link[n] = '\0';
    if (link[0] == '/') {
      if (!CopyPath(path, link, static_cast<size_t>(n))) return false;
      continue;
    }
    // A relative link is read from the link's own directory.
    char* slash = std::strrchr(path, '/');
    const size_t dir_length = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    if (dir_length + static_cast<size_t>(n) >= PATH_MAX) return Fail(ENAMETOOLONG);
    std::memcpy(path + dir_length, link, static_cast<size_t>(n) + 1);
  }
}

}  // namespace

size_t GetTempPath(char* buf, size_t size) {
  if (buf == nullptr && size != 0) {
    FailWith(EINVAL);
    return 0;
  }
  // A relative TMPDIR would name a different directory in every working
  // directory, so only an absolute one counts.
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') dir = kDefaultTempDir;

  const size_t dir_length = std::strlen(dir);
  const bool add_separator = dir[dir_length - 1] != '/';
  const size_t length = dir_length + (add_separator ? 1 : 0);
  if (length + 1 > size) {
    FailWith(ENAMETOOLONG);
    return length + 1;
  }
  std::memcpy(buf, dir, dir_length);
  if (add_separator) buf[dir_length] = '/';
  buf[length] = '\0';
  return length;
}

bool CreateTempFile(const char* dir, const char* prefix, char* out, size_t out_size) {
  char path[PATH_MAX];
  const int length = std::snprintf(path, sizeof path, "%s%sXXXXXX%s", dir, prefix, kTempSuffix);
  // Refuse before creating: a file whose path cannot be handed back would be
  // left behind.
  if (length < 0 || static_cast<size_t>(length) >= sizeof path ||
      static_cast<size_t>(length) + 1 > out_size) {
    FailWith(ENAMETOOLONG);
    return false;
  }
  // mkstemps creates the file with O_EXCL and mode 0600.
  const int fd = mkstemps(path, static_cast<int>(sizeof kTempSuffix - 1));
  if (fd < 0) {
    FailWith(errno);
    return false;
  }
  close(fd);
  std::memcpy(out, path, static_cast<size_t>(length) + 1);
  return true;
}

bool DeleteFile(const char* path) {
  if (unlink(path) != 0) {
    FailWith(errno);
    return false;
  }
  return true;
}

bool ForEachMatch(const char* dir, const char* pattern,
                  const std::function<void(const char* name)>& visit) {
  std::unique_ptr<DIR, DirCloser> stream(opendir(dir));
  if (!stream) {
    FailWith(errno);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        FailWith(errno);
        return false;
      }
      return true;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Names are compared byte for byte: the files this module creates carry
    // exactly the case it gives them.
    if (fnmatch(pattern, name, FNM_PERIOD) == 0) visit(name);
  }
}

bool CanonicalFilePath(const char* path, char* out, size_t out_size) {
  if (path == nullptr || path[0] == '\0') return Fail(ENOENT);
  char target[PATH_MAX];
  if (!CopyPath(target, path, std::strlen(path)) || !FollowFinalLinks(target)) return false;

  // The longest leading part that exists is resolved by the kernel; the
  // rest, which can hold no link, follows as written.
  char head[PATH_MAX];
  std::memcpy(head, target, std::strlen(target) + 1);
  size_t head_length = std::strlen(head);
  char resolved[PATH_MAX];
  for (;;) {
    if (realpath(head_length == 0 ? "." : head, resolved) != nullptr) break;
    // The working directory or the root itself gone: nothing is left to
    // resolve the rest against.
    if (errno != ENOENT || head_length == 0 || (head_length == 1 && head[0] == '/'))
      return Fail(errno);
    while (head_length > 1 && head[head_length - 1] == '/') --head_length;
    while (head_length > 0 && head[head_length - 1] != '/') --head_length;
    // Keep the root's slash; drop any other.
    if (head_length > 1) --head_length;
    head[head_length] = '\0';
  }

  size_t length = std::strlen(resolved);
  for (const char* part = target + head_length; *part != '\0';) {
    while (*part == '/') ++part;
    const char* end = part;
    while (*end != '\0' && *end != '/') ++end;
    const size_t part_length = static_cast<size_t>(end - part);
    if (part_length == 2 && part[0] == '.' && part[1] == '.') {
      while (length > 1 && resolved[length - 1] != '/') --length;
      if (length > 1) --length;
      resolved[length] = '\0';
    } else if (part_length != 0 && !(part_length == 1 && part[0] == '.')) {
      const size_t slash = length > 1 ? 1 : 0;
      if (length + slash + part_length >= PATH_MAX) return Fail(ENAMETOOLONG);
      if (slash != 0) resolved[length] = '/';
      std::memcpy(resolved + length + slash, part, part_length);
      length += slash + part_length;
      resolved[length] = '\0';
    }
    part = end;
  }
  if (length + 1 > out_size) return Fail(ENAMETOOLONG);
  std::memcpy(out, resolved, length + 1);
  return true;
}

}  // namespace velk::platform
