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
#include <utility>

#include "platform/descriptor.h"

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
  Descriptor fd;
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

// A segment that is not ours, or that others may open, could hold anything:
// refuse it rather than join it.
tERROR CheckAccess(int fd, const SectionAccess& access, SystemError* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(error, "fstat", errno);
  if (st.st_uid != access.owner || (st.st_mode & 077) != 0)
    return Fail(error, "owner check", EACCES);
  return errOK;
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
    s->fd.reset();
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

tERROR NewSection(Descriptor fd, bool named, const char* object_name, Section** out,
                  SystemError* error) {
  auto* s = new (std::nothrow) Section{};
  if (s == nullptr) return Fail(error, "new", ENOMEM);
  s->fd = std::move(fd);
  s->named = named;
  s->slot = -1;
  Register(s);
  std::snprintf(s->object_name, sizeof s->object_name, "%s", object_name);
  *out = s;
  return errOK;
}

// Joins an existing segment: *fd when it has live holders (and we are one
// now); fails with ENOENT when there was none or only a leftover, which is
// removed.
tERROR Join(const char* object_name, const SectionAccess& access, Descriptor* out_fd,
            SystemError* error) {
  const int opened = OpenObject(object_name, O_RDWR | O_CLOEXEC, 0);
  if (opened < 0) return Fail(error, "shm_open", errno);
  Descriptor fd(AboveStandardDescriptors(opened));
  if (!fd.valid()) return Fail(error, "fcntl", errno);
  if (const tERROR checked = CheckAccess(fd.get(), access, error); checked < 0) return checked;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: every holder died without closing.
    UnlinkObject(object_name);
    return Fail(error, "flock", ENOENT);
  }
  if (errno != EWOULDBLOCK) return Fail(error, "flock", errno);
  if (!ShareLock(fd.get())) return Fail(error, "flock", errno);
  *out_fd = std::move(fd);
  return errOK;
}

// Sizing a file beyond the process's RLIMIT_FSIZE raises SIGXFSZ, whose
// default action ends the host process with the database lock held: such a
// size is refused with EFBIG before the call instead.
tERROR WithinFileSizeLimit(uint64_t size, SystemError* error) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return errOK;
  if (size <= limit.rlim_cur) return errOK;
  return Fail(error, "file size limit check", EFBIG);
}

tERROR SetFileSize(int fd, uint64_t size, SystemError* error) {
  if (const tERROR within = WithinFileSizeLimit(size, error); within < 0) return within;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail(error, "ftruncate", errno);
  return errOK;
}

// Where the slots' locks lie in a section's file: byte kSlotLockBase + slot,
// beyond any image (their sizes are 32-bit), so that no lock ever covers a
// byte that holds data.
constexpr off_t kSlotLockBase = off_t{1} << 40;

// Takes (F_WRLCK), drops (F_UNLCK) or tests (F_GETLK: held by another
// description) the lock of `slot` for the open file description of `fd`.
tERROR SlotLock(int fd, int command, short type, uint32_t slot, SystemError* error,
                bool* held = nullptr) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSlotLockBase + static_cast<off_t>(slot);
  lock.l_len = 1;
  if (fcntl(fd, command, &lock) != 0) return Fail(error, "fcntl", errno);
  if (held != nullptr) *held = lock.l_type != F_UNLCK;
  return errOK;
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

tERROR SectionObjectName(const char* name, char* out, uint64_t out_size, SystemError* error) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr)
    return Fail(error, "name check", EINVAL);
  const int n = std::snprintf(out, out_size, "/velk-%u-%s", static_cast<unsigned>(geteuid()), name);
  if (n < 0 || static_cast<uint64_t>(n) >= out_size)
    return Fail(error, "name length check", ENAMETOOLONG);
  return errOK;
}

tERROR SectionFilePath(const char* name, char* out, uint64_t out_size, SystemError* error) {
  char object_name[128];
  if (const tERROR named = SectionObjectName(name, object_name, sizeof object_name, error);
      named < 0)
    return named;
  const int n = std::snprintf(out, out_size, "%s%s", kShmDirectory, object_name);
  if (n < 0 || static_cast<uint64_t>(n) >= out_size)
    return Fail(error, "path length check", ENAMETOOLONG);
  return errOK;
}

tERROR SectionFileOwner(const char* name, uint32_t* uid, uint32_t* mode, SystemError* error) {
  char path[4096];
  if (const tERROR named = SectionFilePath(name, path, sizeof path, error); named < 0) return named;
  struct stat st;
  if (lstat(path, &st) != 0) return Fail(error, "lstat", errno);
  *uid = static_cast<uint32_t>(st.st_uid);
  *mode = static_cast<uint32_t>(st.st_mode & 07777);
  return errOK;
}

tERROR CreateSection(const char* name, uint64_t max_size, const SectionAccess& access,
                     Section** out, bool* existed, SystemError* error) {
  *existed = false;
  if (name == nullptr || *name == '\0') {
    const int made = memfd_create("VELK", MFD_CLOEXEC);
    if (made < 0) return Fail(error, "memfd_create", errno);
    Descriptor fd(AboveStandardDescriptors(made));
    if (!fd.valid()) return Fail(error, "fcntl", errno);
    if (const tERROR sized = SetFileSize(fd.get(), max_size, error); sized < 0) return sized;
    return NewSection(std::move(fd), false, "", out, error);
  }

  char object_name[128];
  if (const tERROR named = SectionObjectName(name, object_name, sizeof object_name, error);
      named < 0)
    return named;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const int made = OpenObject(object_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                static_cast<mode_t>(access.mode));
    if (made >= 0) {
      Descriptor fd(AboveStandardDescriptors(made));
      tERROR result = errOK;
      if (!fd.valid()) {
        result = Fail(error, "fcntl", errno);
        // The umask may have narrowed the mode; the owner needs it exactly.
      } else if (fchmod(fd.get(), static_cast<mode_t>(access.mode)) != 0) {
        result = Fail(error, "fchmod", errno);
      } else if (!ShareLock(fd.get())) {
        result = Fail(error, "flock", errno);
      } else {
        result = SetFileSize(fd.get(), max_size, error);
      }
      if (result < 0) {
        UnlinkObject(object_name);
        return result;
      }
      return NewSection(std::move(fd), true, object_name, out, error);
    }
    if (errno != EEXIST) return Fail(error, "shm_open", errno);
    Descriptor fd;
    SystemError joining;
    if (Join(object_name, access, &fd, &joining) >= 0) {
      *existed = true;
      return NewSection(std::move(fd), true, object_name, out, error);
    }
    if (joining.error != ENOENT) return Fail(error, joining.call, joining.error);
    // The name vanished, or was a leftover and is gone now: create again.
  }
  return Fail(error, "shm_open", EAGAIN);
}

tERROR OpenSection(const char* name, const SectionAccess& access, Section** out,
                   SystemError* error) {
  char object_name[128];
  if (const tERROR named = SectionObjectName(name, object_name, sizeof object_name, error);
      named < 0)
    return named;
  Descriptor fd;
  if (const tERROR joined = Join(object_name, access, &fd, error); joined < 0) return joined;
  return NewSection(std::move(fd), true, object_name, out, error);
}

tERROR CreateFileSection(int file_fd, uint64_t size, Section** out, SystemError* error) {
  struct stat st;
  if (fstat(file_fd, &st) != 0) return Fail(error, "fstat", errno);
  if (static_cast<uint64_t>(st.st_size) < size) {
    if (const tERROR sized = SetFileSize(file_fd, size, error); sized < 0) return sized;
  }
  Descriptor fd(fcntl(file_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!fd.valid()) return Fail(error, "fcntl", errno);
  return NewSection(std::move(fd), false, "", out, error);
}

tERROR SectionSize(const Section* section, uint64_t* size, SystemError* error) {
  struct stat st;
  if (fstat(section->fd.get(), &st) != 0) return Fail(error, "fstat", errno);
  *size = static_cast<uint64_t>(st.st_size);
  return errOK;
}

tERROR MapView(Section* section, uint64_t size, void** out_view, SystemError* error) {
  struct stat st;
  if (fstat(section->fd.get(), &st) != 0) return Fail(error, "fstat", errno);
  // Linux would map past the end and fault on the first touch; refuse it as
  // the call itself, like a view beyond a section's size is refused.
  if (size == 0 || size > static_cast<uint64_t>(st.st_size))
    return Fail(error, "view size check", EINVAL);
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, section->fd.get(), 0);
  if (view == MAP_FAILED) return Fail(error, "mmap", errno);
  for (TrackedView& v : section->views) {
    void* empty = nullptr;
    if (!v.address.compare_exchange_strong(empty, view, std::memory_order_acq_rel)) continue;
    v.size.store(size, std::memory_order_release);
    break;
  }
  *out_view = view;
  return errOK;
}

tERROR CommitView(Section* section, uint64_t size, uint64_t from, SystemError* error) {
  if (const tERROR within = WithinFileSizeLimit(size, error); within < 0) return within;
  if (from >= size) return errOK;
  // A signal cuts a large reservation short (EINTR whatever the handler
  // asked); the reservation is whole only when the call returns 0.
  int r;
  do {
    r = fallocate(section->fd.get(), 0, static_cast<off_t>(from), static_cast<off_t>(size - from));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return errOK;
  // A file system that cannot reserve space gives it on first write.
  if (errno == EOPNOTSUPP) return errOK;
  return Fail(error, "fallocate", errno);
}

tERROR WriteSection(Section* section, const void* bytes, uint64_t size, uint64_t offset,
                    SystemError* error) {
  if (!section->fd.valid()) return Fail(error, "descriptor check", EBADF);
  struct stat st;
  if (fstat(section->fd.get(), &st) != 0) return Fail(error, "fstat", errno);
  if (offset > static_cast<uint64_t>(st.st_size) ||
      size > static_cast<uint64_t>(st.st_size) - offset)
    return Fail(error, "write size check", EINVAL);
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (size != 0) {
    const ssize_t n = pwrite(section->fd.get(), from, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(error, "pwrite", errno);
    if (n == 0) return Fail(error, "pwrite", ENOSPC);
    from += n;
    size -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return errOK;
}

tERROR FlushView(void* view, uint64_t size, SystemError* error) {
  if (msync(view, size, MS_SYNC) != 0) return Fail(error, "msync", errno);
  return errOK;
}

tERROR UnmapView(void* view, uint64_t size, SystemError* error) {
  for (std::atomic<Section*>& entry : g_sections) {
    Section* s = entry.load(std::memory_order_acquire);
    if (s == nullptr) continue;
    for (TrackedView& v : s->views) {
      void* tracked = view;
      if (v.address.compare_exchange_strong(tracked, nullptr, std::memory_order_acq_rel))
        v.size.store(0, std::memory_order_release);
    }
  }
  if (munmap(view, size) != 0) return Fail(error, "munmap", errno);
  return errOK;
}

tERROR ClaimHolderSlot(Section* section, uint32_t offset, uint32_t slots, SystemError* error) {
  if (!section->fd.valid()) return Fail(error, "descriptor check", EBADF);
  if (section->slot >= 0) return errOK;
  if (offset % 8 != 0 || slots % 64 != 0) return Fail(error, "slot table check", EINVAL);
  if (section->table_view.load(std::memory_order_acquire) == nullptr) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t size = (offset + slots / 8 + page - 1) / page * page;
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, section->fd.get(), 0);
    if (view == MAP_FAILED) return Fail(error, "mmap", errno);
    section->table_view_size = size;
    section->table_view.store(view, std::memory_order_release);
    section->words = reinterpret_cast<std::atomic<uint64_t>*>(static_cast<uint8_t*>(view) + offset);
    section->slots = slots;
  }
  for (uint32_t slot = 0; slot < section->slots; ++slot) {
    if (BitSet(section, slot)) continue;
    bool taken = false;
    SystemError locking;
    if (SlotLock(section->fd.get(), F_OFD_SETLK, F_WRLCK, slot, &locking, &taken) < 0) {
      if (locking.error != EAGAIN && locking.error != EACCES)
        return Fail(error, locking.call, locking.error);
      // Held behind a clear bit: somebody's all the same.
      SetBit(section, slot);
      continue;
    }
    SetBit(section, slot);
    section->slot = static_cast<int32_t>(slot);
    return errOK;
  }
  return Fail(error, "free slot search", ENOSPC);
}

int32_t HolderSlotOf(const Section* section) { return section->slot; }

bool HolderSlotHeld(Section* section, uint32_t slot) {
  if (section->words == nullptr || slot >= section->slots || !section->fd.valid()) return false;
  // A description never sees its own locks as another's: its own slot is
  // held while it is open.
  if (static_cast<int32_t>(slot) == section->slot) return true;
  bool held = true;
  if (SlotLock(section->fd.get(), F_OFD_GETLK, F_WRLCK, slot, nullptr, &held) < 0) return true;
  return held;
}

uint32_t ReapHolderSlots(Section* section, uint32_t* reaped) {
  uint32_t held = 0;
  uint32_t cleared = 0;
  for (uint32_t word = 0;
       section->words != nullptr && section->fd.valid() && word < section->slots / 64; ++word) {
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
  if (section == nullptr || !section->fd.valid()) return;
  // Dropped by hand: the description lives on while any view made through
  // it does, and so would its locks.
  if (section->slot >= 0) {
    SlotLock(section->fd.get(), F_OFD_SETLK, F_UNLCK, static_cast<uint32_t>(section->slot),
             nullptr);
    ClearBit(section, static_cast<uint32_t>(section->slot));
    section->slot = -1;
  }
  if (section->named) flock(section->fd.get(), LOCK_UN);
}

bool SectionInherited(const Section* section) { return section != nullptr && section->inherited; }

void CloseSection(Section* section, SectionEnd end) {
  if (section == nullptr) return;
  Unregister(section);
  if (section->named && section->fd.valid()) {
    // A description's lock turns exclusive only when no other description
    // holds one: no other holder is left.
    if (end == SectionEnd::kRemoveName ||
        (end == SectionEnd::kIfLastHolder && flock(section->fd.get(), LOCK_EX | LOCK_NB) == 0))
      UnlinkObject(section->object_name);
  }
  if (void* table = section->table_view.load(std::memory_order_acquire); table != nullptr)
    munmap(table, section->table_view_size);
  delete section;  // and with it the descriptor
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
    const Descriptor fd(OpenObject(object_name, O_RDONLY | O_CLOEXEC, 0));
    if (!fd.valid()) continue;
    struct stat st;
    bool dead = false;
    if (CheckAccess(fd.get(), access, nullptr) >= 0 && fstat(fd.get(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) >= head_size) {
      const bool unheld = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
      void* head = mmap(nullptr, head_size, PROT_READ, MAP_SHARED, fd.get(), 0);
      if (head != MAP_FAILED) {
        dead = !judge(head, head_size, unheld, context);
        munmap(head, head_size);
      }
    }
    if (dead && UnlinkObject(object_name) == 0) {
      ++count;
      if (removed != nullptr) removed(object_name, context);
    }
  }
  closedir(dir);
  return count;
}

}  // namespace velk::platform
