#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/descriptor.h"

namespace velk::platform {
namespace {

// Opens `path` with `flags`, above the standard descriptors, and reads what
// it is into *st.
tERROR OpenAndStat(const char* path, int flags, struct stat* st, Descriptor* out,
                   SystemError* error) {
  const int opened = open(path, flags | O_CLOEXEC);
  if (opened < 0) return Fail(error, "open", errno);
  Descriptor fd(AboveStandardDescriptors(opened));
  if (!fd.valid()) return Fail(error, "fcntl", errno);
  if (fstat(fd.get(), st) != 0) return Fail(error, "fstat", errno);
  *out = std::move(fd);
  return errOK;
}

}  // namespace

tERROR OpenOwnFile(const char* path, int* out_fd, SystemError* error) {
  struct stat st;
  Descriptor fd;
  if (const tERROR opened = OpenAndStat(path, O_RDWR | O_NOFOLLOW, &st, &fd, error); opened < 0)
    return opened;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 1)
    return Fail(error, "owner check", EACCES);
  *out_fd = fd.release();
  return errOK;
}

tERROR ReadFile(int fd, void* buffer, uint32_t size, uint32_t* got, SystemError* error) {
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return Fail(error, "read", errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *got = done;
  return errOK;
}

tERROR WriteFile(int fd, const void* buffer, uint32_t size, uint32_t* written, SystemError* error) {
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, static_cast<const char*>(buffer) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return Fail(error, "write", errno);
    }
    done += static_cast<uint32_t>(n);
  }
  *written = done;
  return errOK;
}

tERROR WriteFileAt(int fd, const void* buffer, uint32_t size, uint64_t offset, uint32_t* written,
                   SystemError* error) {
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + done, size - done,
                             static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return Fail(error, "pwrite", errno);
    }
    done += static_cast<uint32_t>(n);
  }
  *written = done;
  return errOK;
}

void CloseFile(int fd) {
  if (fd > STDERR_FILENO) close(fd);
}

tERROR OpenForReading(const char* path, int* out_fd, SystemError* error) {
  // Non-blocking, so that opening a FIFO returns at once and is refused.
  struct stat st;
  Descriptor fd;
  if (const tERROR opened = OpenAndStat(path, O_RDONLY | O_NONBLOCK, &st, &fd, error); opened < 0)
    return opened;
  if (!S_ISREG(st.st_mode))
    return Fail(error, "file type check", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  *out_fd = fd.release();
  return errOK;
}

tERROR FileSize(int fd, uint64_t* out_size, SystemError* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(error, "fstat", errno);
  *out_size = static_cast<uint64_t>(st.st_size);
  return errOK;
}

static void RemoveStaleReplacements(const char* final_path) {
  const char* slash = std::strrchr(final_path, '/');
  std::string dir = ".";
  if (slash != nullptr) dir.assign(final_path, static_cast<size_t>(slash - final_path) + 1);
  const std::string base = slash == nullptr ? final_path : slash + 1;
  // Only our own pattern: the base name, a dot, six characters, the suffix.
  std::string pattern;
  for (char c : base) {
    // Escapes the special characters of fnmatch, so a base name such as a*b matches itself alone.
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += ".??????";
  pattern += kReplacementSuffix;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) == 0) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// The directory part of `path` ("." for a bare name).
static std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

tERROR ResolveSaveTarget(const char* target, char* out, size_t out_size, SystemError* error) {
  // Links are followed as the kernel's protected-symlinks rule follows them,
  // so that nobody can point a link in a shared directory at a file of ours
  // and have Save replace it; what is finally named must be our own regular
  // file, or nothing yet.
  std::string path = target;
  for (int hops = 0;; ++hops) {
    if (hops > 40) return Fail(error, "readlink", ELOOP);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(error, "lstat", errno);
      break;  // a new file
    }
    if (S_ISLNK(st.st_mode)) {
      const std::string dir = DirectoryOf(path);
      struct stat dir_st;
      if (stat(dir.c_str(), &dir_st) != 0) return Fail(error, "stat", errno);
      const bool shared = (dir_st.st_mode & S_ISVTX) != 0 && (dir_st.st_mode & S_IWOTH) != 0;
      if (shared && st.st_uid != geteuid() && st.st_uid != dir_st.st_uid)
        return Fail(error, "protected link check", EPERM);
      char link[PATH_MAX];
      const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      if (n < 0) return Fail(error, "readlink", errno);
      link[n] = '\0';
      path = link[0] == '/' ? std::string(link) : dir + "/" + link;
      continue;
    }
    if (!S_ISREG(st.st_mode))
      return Fail(error, "file type check", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (st.st_uid != geteuid()) return Fail(error, "owner check", EACCES);
    break;
  }
  if (path.size() + 1 > out_size) return Fail(error, "path length check", ENAMETOOLONG);
  std::memcpy(out, path.c_str(), path.size() + 1);
  return errOK;
}

tERROR CreateReplacement(const char* target, int* out_fd, char* tmp_path, size_t tmp_size,
                         char* final_path, size_t final_size, SystemError* error) {
  if (const tERROR resolved = ResolveSaveTarget(target, final_path, final_size, error);
      resolved < 0)
    return resolved;
  const char* real = final_path;

  // The replacement takes the permission bits of the file it replaces; a
  // file whose owner may not write it is not replaced, whoever asks.
  mode_t mode = 0600;
  struct stat st;
  if (lstat(real, &st) == 0) {
    if ((st.st_mode & S_IWUSR) == 0) return Fail(error, "owner write check", EACCES);
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return Fail(error, "lstat", errno);
  }

  RemoveStaleReplacements(final_path);
  const int n = std::snprintf(tmp_path, tmp_size, "%s.XXXXXX%s", real, kReplacementSuffix);
  if (n < 0 || static_cast<size_t>(n) >= tmp_size)
    return Fail(error, "path length check", ENAMETOOLONG);
  Descriptor fd(mkostemps(tmp_path, static_cast<int>(std::strlen(kReplacementSuffix)), O_CLOEXEC));
  if (!fd.valid()) return Fail(error, "mkostemps", errno);
  if (fchmod(fd.get(), mode) != 0) {
    Fail(error, "fchmod", errno);
    fd.reset();
    unlink(tmp_path);
    return errGENERIC_FAILURE;
  }
  fd = Descriptor(AboveStandardDescriptors(fd.release()));
  if (!fd.valid()) {
    Fail(error, "fcntl", errno);
    unlink(tmp_path);
    return errGENERIC_FAILURE;
  }
  *out_fd = fd.release();
  return errOK;
}

tERROR SyncFile(int fd, SystemError* error) {
  if (fsync(fd) != 0) return Fail(error, "fsync", errno);
  return errOK;
}

tERROR CommitReplacement(const char* tmp_path, const char* final_path, SystemError* error) {
  if (rename(tmp_path, final_path) != 0) return Fail(error, "rename", errno);
  // The rename itself is durable once the directory is.
  char dir[PATH_MAX];
  const char* slash = std::strrchr(final_path, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else if (slash == final_path) {
    std::strcpy(dir, "/");
  } else {
    const size_t n = static_cast<size_t>(slash - final_path);
    if (n >= sizeof dir) return errOK;
    std::memcpy(dir, final_path, n);
    dir[n] = '\0';
  }
  const Descriptor directory(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) fsync(directory.get());
  return errOK;
}

}  // namespace velk::platform
