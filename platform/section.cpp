#include "platform/section.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/descriptor.h"
#include "platform/system.h"

namespace velk::platform {

// A view of a section, kept so that a fork's child can let go of it. The
// address is claimed first and cleared first: a child forked in between sees
// a view with its size still 0, which it cannot sever (Sever).
struct TrackedView {
  std::atomic<void*> address;
  std::atomic<uint64_t> size;
};
constexpr int kTrackedViews = 8;

struct Section {
  int fd;
  bool named;
  // Made by the process this one was forked from (TakeOverInChild).
  bool inherited;
  char object_name[128];
  // Holder slots (ClaimHolderSlot): the section's own view of the bitmap and
  // the slot its descriptor holds.
  std::atomic<void*> table_view;
  uint64_t table_view_size;  // set before table_view
  std::atomic<uint64_t>* words;
  uint32_t slots;
  int32_t slot;
  // The views MapView made (beyond kTrackedViews, untracked).
  TrackedView views[kTrackedViews];
  // Its entry in g_sections, or -1 when the table was full.
  int registry_index;
};

namespace {

// Takes the shared lock that marks a live holder, waiting out a sweeper's
// probe; a signal's handler does not end the wait.
bool ShareLock(int fd) {
  int r;
  do {
    r = flock(fd, LOCK_SH);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// How often a create retries after finding a name that vanished or that dead
// holders left behind.
constexpr int kCreateAttempts = 4;

// Where the system keeps shm_open's names, as files.
constexpr char kShmDirectory[] = "/dev/shm";

// The names' own calls. Every process of the user finds a name in the one
// place, whatever its environment: shm_open's directory.
int OpenObject(const char* object_name, int flags, mode_t mode) {
  return shm_open(object_name, flags, mode);
}
int UnlinkObject(const char* object_name) { return shm_unlink(object_name); }

bool Fail(int error) {
  SetLastError(static_cast<uint32_t>(error));
  return false;
}

// A segment that is not ours, or that others may open, could hold anything:
// refuse it rather than join it.
bool CheckAccess(int fd, const SectionAccess& access) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid != access.owner || (st.st_mode & 077) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

// Every section of the process, for a fork's child to let go of. No lock
// guards it (the module has one lock, the machine-wide one, and a fork does
// not wait for it): an entry is claimed and cleared by one atomic exchange,
// so a child finds each entry either empty or naming a whole section. A
// section is entered before anyone can map it and left before its
// descriptor is closed.
constexpr int kRegisteredSections = 4096;
std::atomic<Section*> g_sections[kRegisteredSections];

// Replaces a view by private zero pages at the same address: whatever still
// points there reads zeros and writes nothing anyone else sees, and no view
// keeps the parent's open file description alive. Should the kernel have no
// memory for the mapping, the view may stay shared (the parent's locks then
// live on until this child ends); the child's objects are refused either way.
void Sever(void* address, uint64_t size) {
  const void* zeros =
      mmap(address, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  (void)zeros;
}

// In a fork's child: every section was attached by the parent. Its
// descriptor and views share the parent's open file description, and with
// it the parent's shared lock and slot, which would then outlive the parent
// unseen. The child lets go of them all; its objects are refused until
// attached anew (SectionInherited). Only this thread runs in the child.
void LetGoInChild() {
  for (std::atomic<Section*>& entry : g_sections) {
    Section* s = entry.load(std::memory_order_acquire);
    if (s == nullptr || s->inherited) continue;
    for (TrackedView& v : s->views) {
      void* address = v.address.load(std::memory_order_acquire);
      if (address != nullptr) Sever(address, v.size.load(std::memory_order_acquire));
    }
    if (void* table = s->table_view.load(std::memory_order_acquire); table != nullptr)
      Sever(table, s->table_view_size);
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    s->slot = -1;
    s->inherited = true;
  }
}

void Register(Section* s) {
  static const bool watching = pthread_atfork(nullptr, nullptr, LetGoInChild) == 0;
  (void)watching;
  s->registry_index = -1;
  for (int i = 0; i < kRegisteredSections; ++i) {
    Section* empty = nullptr;
    if (g_sections[i].compare_exchange_strong(empty, s, std::memory_order_acq_rel)) {
      s->registry_index = i;
      return;
    }
  }
}

void Unregister(Section* s) {
  if (s->registry_index >= 0)
    g_sections[s->registry_index].store(nullptr, std::memory_order_release);
  s->registry_index = -1;
}

bool NewSection(int fd, bool named, const char* object_name, Section** out) {
  auto* s = new (std::nothrow) Section{};
  if (s == nullptr) {
    CloseQuietly(fd);
    return Fail(ENOMEM);
  }
  s->fd = fd;
  s->named = named;
  s->slot = -1;
  Register(s);
  std::snprintf(s->object_name, sizeof s->object_name, "%s", object_name);
  *out = s;
  return true;
}

// Joins an existing segment: true with *fd when it has live holders (and we
// are one now); false with ENOENT when there was none or only a leftover,
// which is removed.
bool Join(const char* object_name, const SectionAccess& access, int* out_fd) {
  int fd = OpenObject(object_name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return Fail(errno);
  fd = AboveStandardDescriptors(fd);
  if (fd < 0) return Fail(errno);
  if (!CheckAccess(fd, access)) {
    CloseQuietly(fd);
    return Fail(errno);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: every holder died without closing.
    UnlinkObject(object_name);
    close(fd);
    return Fail(ENOENT);
  }
  if (errno != EWOULDBLOCK || !ShareLock(fd)) {
    CloseQuietly(fd);
    return Fail(errno);
  }
  *out_fd = fd;
  return true;
}

// Sizing a file beyond the process's RLIMIT_FSIZE raises SIGXFSZ, whose
// default action ends the host process with the database lock held: such a
// size is refused with EFBIG before the call instead.
bool WithinFileSizeLimit(uint64_t size) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  if (size <= limit.rlim_cur) return true;
  errno = EFBIG;
  return Fail(EFBIG);
}

bool SetFileSize(int fd, uint64_t size) {
  if (!WithinFileSizeLimit(size)) return false;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail(errno);
  return true;
}

// Where the slots' locks lie in a section's file: byte kSlotLockBase + slot,
// beyond any image (their sizes are 32-bit), so that no lock ever covers a
// byte that holds data.
constexpr off_t kSlotLockBase = off_t{1} << 40;

// Takes (F_WRLCK), drops (F_UNLCK) or tests (F_GETLK: held by another
// description) the lock of `slot` for the open file description of `fd`.
bool SlotLock(int fd, int command, short type, uint32_t slot, bool* held = nullptr) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSlotLockBase + static_cast<off_t>(slot);
  lock.l_len = 1;
  if (fcntl(fd, command, &lock) != 0) return Fail(errno);
  if (held != nullptr) *held = lock.l_type != F_UNLCK;
  return true;
}

uint64_t Bit(uint32_t slot) { return uint64_t{1} << (slot % 64); }
bool BitSet(const Section* s, uint32_t slot) {
  return (s->words[slot / 64].load(std::memory_order_acquire) & Bit(slot)) != 0;
}
void SetBit(Section* s, uint32_t slot) {
  s->words[slot / 64].fetch_or(Bit(slot), std::memory_order_acq_rel);
}
void ClearBit(Section* s, uint32_t slot) {
  s->words[slot / 64].fetch_and(~Bit(slot), std::memory_order_acq_rel);
}

}  // namespace

SectionAccess OwnerOnlyAccess() { return SectionAccess{static_cast<uint32_t>(geteuid()), 0600}; }

bool SectionObjectName(const char* name, char* out, uint64_t out_size) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) return Fail(EINVAL);
  const int n = std::snprintf(out, out_size, "/velk-%u-%s", static_cast<unsigned>(geteuid()), name);
  if (n < 0 || static_cast<uint64_t>(n) >= out_size) return Fail(ENAMETOOLONG);
  return true;
}

bool SectionFilePath(const char* name, char* out, uint64_t out_size) {
  char object_name[128];
  if (!SectionObjectName(name, object_name, sizeof object_name)) return false;
  const int n = std::snprintf(out, out_size, "%s%s", kShmDirectory, object_name);
  if (n < 0 || static_cast<uint64_t>(n) >= out_size) return Fail(ENAMETOOLONG);
  return true;
}

bool SectionFileOwner(const char* name, uint32_t* uid, uint32_t* mode) {
  char path[4096];
  if (!SectionFilePath(name, path, sizeof path)) return false;
  struct stat st;
  if (lstat(path, &st) != 0) return Fail(errno);
  *uid = static_cast<uint32_t>(st.st_uid);
  *mode = static_cast<uint32_t>(st.st_mode & 07777);
  return true;
}

bool CreateSection(const char* name, uint64_t max_size, const SectionAccess& access, Section** out,
                   bool* existed) {
  *existed = false;
  if (name == nullptr || *name == '\0') {
    int fd = memfd_create("VELK", MFD_CLOEXEC);
    if (fd < 0) return Fail(errno);
    fd = AboveStandardDescriptors(fd);
    if (fd < 0) return Fail(errno);
    if (!SetFileSize(fd, max_size)) {
      const uint32_t error = LastError();
      CloseQuietly(fd);
      return Fail(static_cast<int>(error));
    }
    return NewSection(fd, false, "", out);
  }

  char object_name[128];
  if (!SectionObjectName(name, object_name, sizeof object_name)) return false;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int fd = OpenObject(object_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(access.mode));
    if (fd >= 0) {
      fd = AboveStandardDescriptors(fd);
      if (fd < 0) {
        const int error = errno;
        UnlinkObject(object_name);
        return Fail(error);
      }
      // The umask may have narrowed the mode; the owner needs it exactly.
      if (fchmod(fd, static_cast<mode_t>(access.mode)) != 0 || !ShareLock(fd) ||
          !SetFileSize(fd, max_size)) {
        const int error = errno;
        UnlinkObject(object_name);
        close(fd);
        return Fail(error);
      }
      return NewSection(fd, true, object_name, out);
    }
    if (errno != EEXIST) return Fail(errno);
    if (Join(object_name, access, &fd)) {
      *existed = true;
      return NewSection(fd, true, object_name, out);
    }
    if (LastError() != ENOENT) return false;
    // The name vanished, or was a leftover and is gone now: create again.
  }
  return Fail(EAGAIN);
}

bool OpenSection(const char* name, const SectionAccess& access, Section** out) {
  char object_name[128];
  if (!SectionObjectName(name, object_name, sizeof object_name)) return false;
  int fd = -1;
  if (!Join(object_name, access, &fd)) return false;
  return NewSection(fd, true, object_name, out);
}

bool CreateFileSection(int file_fd, uint64_t size, Section** out) {
  struct stat st;
  if (fstat(file_fd, &st) != 0) return Fail(errno);
  if (static_cast<uint64_t>(st.st_size) < size && !SetFileSize(file_fd, size)) return false;
  const int fd = fcntl(file_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) return Fail(errno);
  return NewSection(fd, false, "", out);
}

uint64_t SectionSize(const Section* section) {
  struct stat st;
  if (fstat(section->fd, &st) != 0) {
    Fail(errno);
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

bool MapView(Section* section, uint64_t size, void** out_view) {
  struct stat st;
  if (fstat(section->fd, &st) != 0) return Fail(errno);
  // Linux would map past the end and fault on the first touch; refuse it as
  // the call itself, like a view beyond a section's size is refused.
  if (size == 0 || size > static_cast<uint64_t>(st.st_size)) return Fail(EINVAL);
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, section->fd, 0);
  if (view == MAP_FAILED) return Fail(errno);
  for (TrackedView& v : section->views) {
    void* empty = nullptr;
    if (!v.address.compare_exchange_strong(empty, view, std::memory_order_acq_rel)) continue;
    v.size.store(size, std::memory_order_release);
    break;
  }
  *out_view = view;
  return true;
}

bool CommitView(Section* section, uint64_t size, uint64_t from) {
  if (!WithinFileSizeLimit(size)) return false;
  if (from >= size) return true;
  // A signal cuts a large reservation short (EINTR whatever the handler
  // asked); the reservation is whole only when the call returns 0.
  int r;
  do {
    r = fallocate(section->fd, 0, static_cast<off_t>(from), static_cast<off_t>(size - from));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  // A file system that cannot reserve space gives it on first write.
  if (errno == EOPNOTSUPP) return true;
  return Fail(errno);
}

bool WriteSection(Section* section, const void* bytes, uint64_t size, uint64_t offset) {
  if (section->fd < 0) return Fail(EBADF);
  struct stat st;
  if (fstat(section->fd, &st) != 0) return Fail(errno);
  if (offset > static_cast<uint64_t>(st.st_size) ||
      size > static_cast<uint64_t>(st.st_size) - offset)
    return Fail(EINVAL);
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (size != 0) {
    const ssize_t n = pwrite(section->fd, from, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    if (n == 0) return Fail(ENOSPC);
    from += n;
    size -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool FlushView(void* view, uint64_t size) {
  if (msync(view, size, MS_SYNC) != 0) return Fail(errno);
  return true;
}

bool UnmapView(void* view, uint64_t size) {
  for (std::atomic<Section*>& entry : g_sections) {
    Section* s = entry.load(std::memory_order_acquire);
    if (s == nullptr) continue;
    for (TrackedView& v : s->views) {
      void* tracked = view;
      if (v.address.compare_exchange_strong(tracked, nullptr, std::memory_order_acq_rel))
        v.size.store(0, std::memory_order_release);
    }
  }
  if (munmap(view, size) != 0) return Fail(errno);
  return true;
}

bool ClaimHolderSlot(Section* section, uint32_t offset, uint32_t slots) {
  if (section->fd < 0) return Fail(EBADF);
  if (section->slot >= 0) return true;
  if (offset % 8 != 0 || slots % 64 != 0) return Fail(EINVAL);
  if (section->table_view.load(std::memory_order_acquire) == nullptr) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t size = (offset + slots / 8 + page - 1) / page * page;
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, section->fd, 0);
    if (view == MAP_FAILED) return Fail(errno);
    section->table_view_size = size;
    section->table_view.store(view, std::memory_order_release);
    section->words = reinterpret_cast<std::atomic<uint64_t>*>(static_cast<uint8_t*>(view) + offset);
    section->slots = slots;
  }
  for (uint32_t slot = 0; slot < section->slots; ++slot) {
    if (BitSet(section, slot)) continue;
    bool taken = false;
    if (!SlotLock(section->fd, F_OFD_SETLK, F_WRLCK, slot, &taken)) {
      if (LastError() != EAGAIN && LastError() != EACCES) return false;
      // Held behind a clear bit: somebody's all the same.
      SetBit(section, slot);
      continue;
    }
    SetBit(section, slot);
    section->slot = static_cast<int32_t>(slot);
    return true;
  }
  return Fail(ENOSPC);
}

int32_t HolderSlotOf(const Section* section) { return section->slot; }

bool HolderSlotHeld(Section* section, uint32_t slot) {
  if (section->words == nullptr || slot >= section->slots || section->fd < 0) return false;
  // A description never sees its own locks as another's: its own slot is
  // held while it is open.
  if (static_cast<int32_t>(slot) == section->slot) return true;
  bool held = true;
  if (!SlotLock(section->fd, F_OFD_GETLK, F_WRLCK, slot, &held)) return true;
  return held;
}

uint32_t ReapHolderSlots(Section* section, uint32_t* reaped) {
  uint32_t held = 0;
  uint32_t cleared = 0;
  for (uint32_t word = 0;
       section->words != nullptr && section->fd >= 0 && word < section->slots / 64; ++word) {
    uint64_t bits = section->words[word].load(std::memory_order_acquire);
    for (; bits != 0; bits &= bits - 1) {
      const uint32_t slot = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      if (HolderSlotHeld(section, slot)) {
        ++held;
      } else {
        ClearBit(section, slot);
        ++cleared;
      }
    }
  }
  if (reaped != nullptr) *reaped = cleared;
  return held;
}

void ReleaseHolder(Section* section) {
  if (section == nullptr || section->fd < 0) return;
  // Dropped by hand: the description lives on while any view made through
  // it does, and so would its locks.
  if (section->slot >= 0) {
    SlotLock(section->fd, F_OFD_SETLK, F_UNLCK, static_cast<uint32_t>(section->slot));
    ClearBit(section, static_cast<uint32_t>(section->slot));
    section->slot = -1;
  }
  if (section->named) flock(section->fd, LOCK_UN);
}

bool SectionInherited(const Section* section) { return section != nullptr && section->inherited; }

void CloseSection(Section* section, SectionEnd end) {
  if (section == nullptr) return;
  Unregister(section);
  if (section->named && section->fd >= 0) {
    // A description's lock turns exclusive only when no other description
    // holds one: no other holder is left.
    if (end == SectionEnd::kRemoveName ||
        (end == SectionEnd::kIfLastHolder && flock(section->fd, LOCK_EX | LOCK_NB) == 0))
      UnlinkObject(section->object_name);
  }
  if (void* table = section->table_view.load(std::memory_order_acquire); table != nullptr)
    munmap(table, section->table_view_size);
  if (section->fd >= 0) close(section->fd);
  delete section;
}

int RemoveDeadSections(const SectionAccess& access, const char* name_pattern, uint64_t head_size,
                       SectionJudge judge, SectionRemoved removed, void* context) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "velk-%u-", static_cast<unsigned>(access.owner));
  const size_t prefix_length = std::strlen(prefix);
  DIR* dir = opendir(kShmDirectory);
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix, prefix_length) != 0 ||
        fnmatch(name_pattern, e->d_name + prefix_length, 0) != 0)
      continue;
    char object_name[128];
    const int n = std::snprintf(object_name, sizeof object_name, "/%s", e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof object_name) continue;
    const int fd = OpenObject(object_name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) continue;
    struct stat st;
    bool dead = false;
    if (CheckAccess(fd, access) && fstat(fd, &st) == 0 &&
        static_cast<uint64_t>(st.st_size) >= head_size) {
      const bool unheld = flock(fd, LOCK_EX | LOCK_NB) == 0;
      void* head = mmap(nullptr, head_size, PROT_READ, MAP_SHARED, fd, 0);
      if (head != MAP_FAILED) {
        dead = !judge(head, head_size, unheld, context);
        munmap(head, head_size);
      }
    }
    if (dead && UnlinkObject(object_name) == 0) {
      ++count;
      if (removed != nullptr) removed(object_name, context);
    }
    close(fd);
  }
  closedir(dir);
  return count;
}

}  // namespace velk::platform
