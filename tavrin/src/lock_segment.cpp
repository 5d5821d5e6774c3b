// The lock segments: their names, their creation and checks, and the
// mappings of this process (see lock_segment.h).
#include "lock_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host_impl.h"
#include "platform/descriptor.h"
#include "tavrin/host.h"

namespace tavrin {
namespace {

using velk::platform::Descriptor;

constexpr char kSegmentPrefix[] = "tavrin-lock+";
constexpr char kShmDir[] = "/dev/shm";
constexpr uint32_t kMagic = 0x4B434C54;  // "TLCK"
constexpr uint32_t kLayoutVersion = 1;
// A segment at least this long holds an initialised mutex: earlier versions
// made them this short; they are extended, their mutex kept.
constexpr size_t kShortestSegment = offsetof(LockSegment, unused);

// A segment's file ("/name" is shm_open's).
std::string SegmentPath(const std::string& shm_name) { return kShmDir + shm_name; }

std::string CallFailed(const char* call, const std::string& shm_name, int error) {
  return SegmentPath(shm_name) + ": " + call + " failed: " + strerrorname_np(error);
}

class FlockGuard {
 public:
  explicit FlockGuard(int fd) : fd_(fd) {
    int rc;
    do {
      rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
  }
  ~FlockGuard() {
    if (held_) flock(fd_, LOCK_UN);
  }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Characters outside [A-Za-z0-9._-] become %XX, so that '%' and '+' never
// appear unescaped and every (namespace, name) pair has its own segment name.
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string NamespacePrefix(const std::string& lock_namespace) {
  return kSegmentPrefix + Escape(lock_namespace) + "+";
}

tERROR InitMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return errSYSTEM_FAILURE;
  int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? errOK : errSYSTEM_FAILURE;
}

// Opens, checks and maps one segment, initialising a new one.
tERROR OpenSegment(const std::string& shm_name, LockSegment** out, std::string* why) {
  Descriptor fd(shm_open(shm_name.c_str(), O_RDWR | O_CREAT, 0600));
  if (fd.get() < 0) {
    const int error = errno;
    *why = CallFailed("shm_open", shm_name, error);
    return ErrorFromErrno(error);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *why = CallFailed("fstat", shm_name, errno);
    return errSYSTEM_FAILURE;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    // Another user made it first, or it was opened to others. Never another
    // name instead: every process of the user must find the one lock.
    char text[160];
    std::snprintf(text, sizeof text,
                  ": the lock segment belongs to uid %u with mode %04o, not to uid %u alone: "
                  "refused",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(geteuid()));
    *why = SegmentPath(shm_name) + text;
    return errACCESS_DENIED;
  }

  // Two first openers must not both initialise the mutex.
  FlockGuard exclusive(fd.get());
  if (!exclusive.held()) {
    *why = CallFailed("flock", shm_name, errno);
    return errSYSTEM_FAILURE;
  }
  if (fstat(fd.get(), &st) != 0) {
    *why = CallFailed("fstat", shm_name, errno);
    return errSYSTEM_FAILURE;
  }
  const bool fresh = st.st_size < static_cast<off_t>(kShortestSegment);
  if (st.st_size < static_cast<off_t>(sizeof(LockSegment)) &&
      ftruncate(fd.get(), sizeof(LockSegment)) != 0) {
    const int error = errno;
    *why = CallFailed("ftruncate", shm_name, error);
    return ErrorFromErrno(error);
  }
  void* base = mmap(nullptr, sizeof(LockSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    *why = CallFailed("mmap", shm_name, error);
    return ErrorFromErrno(error);
  }
  auto* segment = static_cast<LockSegment*>(base);
  std::atomic_ref<uint32_t> magic(segment->magic);
  tERROR result = errOK;
  if (fresh || magic.load(std::memory_order_acquire) != kMagic) {
    // Also a segment whose creator died before it was initialised.
    result = InitMutex(&segment->mutex);
    if (result >= 0) {
      segment->version = kLayoutVersion;
      magic.store(kMagic, std::memory_order_release);
    }
  } else if (segment->version != kLayoutVersion) {
    result = errNOT_SUPPORTED;
  }
  if (result < 0) {
    // Nobody here can hold a mutex this process never handed out.
    munmap(base, sizeof(LockSegment));
    return result;
  }
  *out = segment;
  return errOK;
}

// The segments this process has mapped, by shared memory name. A segment
// whose name is removed leaves the table; its mapping stays all the same.
struct SegmentRegistry {
  std::mutex mu;
  std::map<std::string, LockSegment*> segments;
};

// Never destroyed: at exit a thread may still hold a lock.
SegmentRegistry& Registry() {
  static SegmentRegistry* const registry = new SegmentRegistry;
  return *registry;
}

}  // namespace

tERROR MapLockSegment(const std::string& shm_name, LockSegment** out, std::string* why) {
  SegmentRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  auto it = registry.segments.find(shm_name);
  if (it != registry.segments.end()) {
    *out = it->second;
    return errOK;
  }
  LockSegment* segment = nullptr;
  const tERROR result = OpenSegment(shm_name, &segment, why);
  if (result < 0) return result;
  registry.segments.emplace(shm_name, segment);
  *out = segment;
  return errOK;
}

std::string Host::LockSegmentName(const std::string& lock_namespace, const std::string& name) {
  if (name.empty()) return {};
  std::string shm_name = "/";
  shm_name += NamespacePrefix(lock_namespace);
  shm_name += Escape(name);
  if (shm_name.size() - 1 > NAME_MAX) return {};
  return shm_name;
}

std::string Host::LockSegmentPath(const std::string& lock_namespace, const std::string& name) {
  const std::string shm_name = LockSegmentName(lock_namespace, name);
  return shm_name.empty() ? std::string() : SegmentPath(shm_name);
}

int Host::RemoveLockNamespace(const std::string& lock_namespace) {
  const std::string prefix = NamespacePrefix(lock_namespace);
  DIR* dir = opendir(kShmDir);
  if (dir == nullptr) return ErrorFromErrno(errno);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      names.push_back(std::string("/") + entry->d_name);
    }
  }
  closedir(dir);
  int removed = 0;
  SegmentRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  for (const std::string& name : names) {
    if (shm_unlink(name.c_str()) == 0) ++removed;
    registry.segments.erase(name);
  }
  return removed;
}

}  // namespace tavrin
