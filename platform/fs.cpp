// The temporary directory and its files, over POSIX.
#include "platform/fs.h"

#include <dirent.h>
#include <fnmatch.h>
#include <stdlib.h>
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

}  // namespace velk::platform
