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

#include "platform/descriptor.h"

namespace velk::platform {
namespace {

constexpr char kDefaultTempDir[] = "/tmp";
constexpr char kTempSuffix[] = ".tmp";

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

static_assert(kMaxPathSize == PATH_MAX);

// How many links a path may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;

// Whether a process of this user follows the link `link_st` that lies in
// the directory `dir`: the kernel's protected-symlinks rule, which Save
// follows too (ResolveSaveTarget). A link in a sticky, world-writable
// directory is followed only when it is ours or the directory owner's.
bool FollowsLink(const char* dir, const struct stat& link_st) {
  struct stat dir_st;
  if (stat(dir, &dir_st) != 0) return true;  // the walk reports what is wrong
  const bool shared = (dir_st.st_mode & S_ISVTX) != 0 && (dir_st.st_mode & S_IWOTH) != 0;
  return !shared || link_st.st_uid == geteuid() || link_st.st_uid == dir_st.st_uid;
}

// Drops the last component of `path` (its length in *length), never the
// root.
void DropLast(char* path, size_t* length) {
  while (*length > 1 && path[*length - 1] != '/') --*length;
  if (*length > 1) --*length;
  path[*length] = '\0';
}

}  // namespace

tERROR GetTempPath(char* buf, size_t size, size_t* length, SystemError* error) {
  *length = 0;
  if (buf == nullptr && size != 0) return Fail(error, "buffer check", EINVAL);
#if defined(VELK_TEST_BUILD)
  // The test build takes TMPDIR, so that each test sweeps a directory of its
  // own. A relative one would name a different directory in every working
  // directory, so only an absolute one counts.
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') dir = kDefaultTempDir;
#else
  // The module reads no setting but its properties: the system's directory.
  const char* dir = kDefaultTempDir;
#endif

  const size_t dir_length = std::strlen(dir);
  const bool add_separator = dir[dir_length - 1] != '/';
  const size_t written = dir_length + (add_separator ? 1 : 0);
  if (written + 1 > size) {
    *length = written + 1;
    return Fail(error, "path length check", ENAMETOOLONG);
  }
  std::memcpy(buf, dir, dir_length);
  if (add_separator) buf[dir_length] = '/';
  buf[written] = '\0';
  *length = written;
  return errOK;
}

tERROR CreateTempFile(const char* dir, const char* prefix, char* out, size_t out_size,
                      SystemError* error) {
  char path[PATH_MAX];
  const int length = std::snprintf(path, sizeof path, "%s%sXXXXXX%s", dir, prefix, kTempSuffix);
  // Refuse before creating: a file whose path cannot be handed back would be
  // left behind.
  if (length < 0 || static_cast<size_t>(length) >= sizeof path ||
      static_cast<size_t>(length) + 1 > out_size)
    return Fail(error, "path length check", ENAMETOOLONG);
  // mkstemps creates the file with O_EXCL and mode 0600; it is not kept
  // open, and is closed before the caller's buffer is touched.
  Descriptor fd(mkstemps(path, static_cast<int>(sizeof kTempSuffix - 1)));
  if (!fd.valid()) return Fail(error, "mkstemps", errno);
  fd.reset();
  std::memcpy(out, path, static_cast<size_t>(length) + 1);
  return errOK;
}

tERROR DeleteFile(const char* path, SystemError* error) {
  if (unlink(path) != 0) return Fail(error, "unlink", errno);
  return errOK;
}

tERROR ForEachMatch(const char* dir, const char* pattern,
                    const std::function<void(const char* name)>& visit, SystemError* error) {
  std::unique_ptr<DIR, DirCloser> stream(opendir(dir));
  if (!stream) return Fail(error, "opendir", errno);
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(error, "readdir", errno);
      return errOK;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Names are compared byte for byte: the files this module creates carry
    // exactly the case it gives them.
    if (fnmatch(pattern, name, FNM_PERIOD) == 0) visit(name);
  }
}

tERROR CanonicalFilePath(const char* path, char* out, size_t out_size, SystemError* error) {
  if (path == nullptr || path[0] == '\0') return Fail(error, "path check", ENOENT);
  // The components still to walk; a link's text is put in front of them.
  char pending[PATH_MAX];
  size_t pending_length = std::strlen(path);
  if (pending_length >= sizeof pending) return Fail(error, "path length check", ENAMETOOLONG);
  std::memcpy(pending, path, pending_length + 1);
  // What is walked so far: absolute, without links, "." or "..".
  char resolved[PATH_MAX];
  if (path[0] == '/') {
    std::strcpy(resolved, "/");
  } else if (getcwd(resolved, sizeof resolved) == nullptr) {
    return Fail(error, "getcwd", errno);
  }
  size_t length = std::strlen(resolved);
  // Once a component is missing, the rest is taken as written: it names
  // what a later create makes.
  bool missing = false;
  int links = 0;
  size_t at = 0;
  while (at < pending_length) {
    while (pending[at] == '/') ++at;
    const size_t begin = at;
    while (at < pending_length && pending[at] != '/') ++at;
    const size_t part = at - begin;
    if (part == 0 || (part == 1 && pending[begin] == '.')) continue;
    if (part == 2 && pending[begin] == '.' && pending[begin + 1] == '.') {
      DropLast(resolved, &length);
      continue;
    }
    const size_t dir_length = length;
    const size_t slash = length > 1 ? 1 : 0;
    if (length + slash + part >= sizeof resolved)
      return Fail(error, "path length check", ENAMETOOLONG);
    if (slash != 0) resolved[length] = '/';
    std::memcpy(resolved + length + slash, pending + begin, part);
    length += slash + part;
    resolved[length] = '\0';
    if (missing) continue;

    struct stat st;
    if (lstat(resolved, &st) != 0) {
      if (errno != ENOENT) return Fail(error, "lstat", errno);
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    char link[PATH_MAX];
    const ssize_t n = readlink(resolved, link, sizeof link - 1);
    if (n < 0) return Fail(error, "readlink", errno);
    resolved[dir_length] = '\0';
    if (!FollowsLink(resolved, st)) {
      // Not followed, as Load and Save would not: the link is the file.
      resolved[dir_length] = slash != 0 ? '/' : pending[begin];
      continue;
    }
    if (++links > kMaxLinks) return Fail(error, "readlink", ELOOP);
    // The link's text, then what was left after it.
    const size_t rest = pending_length - at;
    if (static_cast<size_t>(n) + rest >= sizeof pending)
      return Fail(error, "path length check", ENAMETOOLONG);
    std::memmove(pending + n, pending + at, rest + 1);
    std::memcpy(pending, link, static_cast<size_t>(n));
    pending_length = static_cast<size_t>(n) + rest;
    at = 0;
    length = dir_length;
    if (link[0] == '/') {
      std::strcpy(resolved, "/");
      length = 1;
    }
  }
  if (length + 1 > out_size) return Fail(error, "path length check", ENAMETOOLONG);
  std::memcpy(out, resolved, length + 1);
  return errOK;
}

}  // namespace velk::platform
