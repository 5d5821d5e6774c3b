#include "platform/section.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/module_test.h"

namespace velk::platform {
namespace {

// Why the last call of a test failed; most ask only whether it did.
SystemError why;
bool Ok(tERROR result) { return result >= 0; }

// A section name of this test only, and the system-wide name it lives under.
std::string TestName(const char* tag) {
  // The pid keeps concurrent runs apart. Tests that fork build the name before the fork, since the
  // child's pid would give another one.
  return "T" + std::to_string(getpid()) + tag +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

bool Published(const std::string& name) {
  char object[256];
  if (!Ok(SectionObjectName(name.c_str(), object, sizeof object, &why))) return false;
  const int fd = shm_open(object, O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(Section, AJoinerSharesTheBytesAndTheLastCloserRemovesTheName) {
  const std::string name = TestName("a");
  Section* first = nullptr;
  Section* second = nullptr;
  bool existed = true;
  ASSERT_TRUE(Ok(CreateSection(name.c_str(), 1 << 20, OwnerOnlyAccess(), &first, &existed, &why)));
  EXPECT_FALSE(existed);
  ASSERT_TRUE(Ok(CreateSection(name.c_str(), 4096, OwnerOnlyAccess(), &second, &existed, &why)));
  EXPECT_TRUE(existed);
  // The joiner's max_size has no effect: the section keeps its first size.
  uint64_t size = 0;
  ASSERT_EQ(SectionSize(second, &size, &why), errOK);
  EXPECT_EQ(size, uint64_t{1} << 20);

  void* a = nullptr;
  void* b = nullptr;
  ASSERT_TRUE(Ok(MapView(first, 8192, &a, &why)));
  ASSERT_TRUE(Ok(CommitView(first, 8192, 0, &why)));
  ASSERT_TRUE(Ok(MapView(second, 8192, &b, &why)));
  std::memcpy(static_cast<char*>(a) + 5000, "shared", 7);
  EXPECT_STREQ(static_cast<char*>(b) + 5000, "shared");
  EXPECT_TRUE(Ok(UnmapView(a, 8192, &why)));
  EXPECT_TRUE(Ok(UnmapView(b, 8192, &why)));

  CloseSection(first);
  EXPECT_TRUE(Published(name)) << "a holder is left";
  CloseSection(second);
  EXPECT_FALSE(Published(name));
  Section* none = nullptr;
  EXPECT_FALSE(Ok(OpenSection(name.c_str(), OwnerOnlyAccess(), &none, &why)));
  EXPECT_EQ(why.error, ENOENT);
}

// Bytes written through the section are what every view, made before or
// after, reads; a write that would reach past the section is refused whole.
TEST(Section, WritesThroughTheSectionAreSeenByItsViews) {
  const std::string name = TestName("w");
  Section* s = nullptr;
  bool existed = false;
  ASSERT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &s, &existed, &why)));
  void* before = nullptr;
  ASSERT_TRUE(Ok(MapView(s, 65536, &before, &why)));
  std::vector<char> bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  ASSERT_TRUE(Ok(WriteSection(s, bytes.data(), bytes.size(), 4000, &why)));
  void* after = nullptr;
  ASSERT_TRUE(Ok(MapView(s, 65536, &after, &why)));
  for (void* view : {before, after}) {
    EXPECT_EQ(std::memcmp(static_cast<char*>(view) + 4000, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(static_cast<char*>(view)[3999], 0);
  }
  for (const uint64_t offset : {uint64_t{65536} - 9999, uint64_t{65537}, uint64_t{1} << 40}) {
    EXPECT_FALSE(Ok(WriteSection(s, bytes.data(), bytes.size(), offset, &why))) << offset;
    EXPECT_EQ(why.error, EINVAL) << offset;
  }
  uint64_t size = 0;
  ASSERT_TRUE(Ok(SectionSize(s, &size, &why)));
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(static_cast<char*>(after)[65535], 0);
  EXPECT_TRUE(Ok(UnmapView(before, 65536, &why)));
  EXPECT_TRUE(Ok(UnmapView(after, 65536, &why)));
  CloseSection(s);
}

TEST(Section, ViewsBeyondTheSectionOrOfNoBytesAreRefused) {
  const std::string name = TestName("b");
  Section* s = nullptr;
  bool existed = false;
  ASSERT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &s, &existed, &why)));
  for (const uint64_t size : {uint64_t{0}, uint64_t{65536} + 1, uint64_t{1} << 40}) {
    void* view = nullptr;
    EXPECT_FALSE(Ok(MapView(s, size, &view, &why))) << size;
    EXPECT_EQ(why.error, EINVAL) << size;
  }
  CloseSection(s);
}

// Every process of the user finds a name in one place, whatever its
// environment says: a process with XDG_RUNTIME_DIR set and one without
// share the section.
TEST(Section, ANameIsTheSameWhateverTheEnvironment) {
  velk::testing::TempDir runtime;
  ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
  const std::string name = TestName("x");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old != nullptr ? old : "";
  Section* plain = nullptr;
  Section* other = nullptr;
  bool existed = false;
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &plain, &existed, &why)));
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &other, &existed, &why)));
  EXPECT_TRUE(existed) << "the environment made a second section";
  char path[4096];
  ASSERT_TRUE(Ok(SectionFilePath(name.c_str(), path, sizeof path, &why)));
  EXPECT_EQ(std::string(path).rfind("/dev/shm/velk-", 0), 0u) << path;
  if (old != nullptr)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  CloseSection(other);
  CloseSection(plain);
  EXPECT_FALSE(Published(name));
}

// The sweep judges only names of its pattern, and removes those its judge
// lets go. Each section carries its tag in its first byte, so the judge
// can tell which it was shown.
TEST(Section, TheSweepTouchesOnlyNamesOfItsPattern) {
  const std::string kept = TestName("k");
  const std::string swept = TestName("s");
  for (const std::string& name : {kept, swept}) {
    Section* s = nullptr;
    bool existed = false;
    ASSERT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &s, &existed, &why)));
    void* view = nullptr;
    ASSERT_TRUE(Ok(MapView(s, 4096, &view, &why)));
    *static_cast<char*>(view) = name == kept ? 'K' : 'S';
    UnmapView(view, 4096, nullptr);
    CloseSection(s, SectionEnd::kKeepName);  // a name nobody holds
  }
  struct Seen {
    int kept = 0;
    int swept = 0;
  } seen;
  int removed = 0;
  // A sweep of another process may hold the name's lock for a moment, which
  // makes it look held: the sweep is tried again then.
  for (int attempt = 0; attempt < 100 && Published(swept); ++attempt) {
    if (attempt != 0) usleep(1000);
    removed += RemoveDeadSections(
        OwnerOnlyAccess(), swept.c_str(), 4096,
        [](const void* head, uint64_t, bool unheld, void* context) {
          auto* seen = static_cast<Seen*>(context);
          ++(*static_cast<const char*>(head) == 'K' ? seen->kept : seen->swept);
          return !unheld;
        },
        nullptr, &seen);
  }
  EXPECT_EQ(removed, 1);
  EXPECT_GE(seen.swept, 1);
  EXPECT_EQ(seen.kept, 0) << "a name of another pattern was judged";
  EXPECT_FALSE(Published(swept));
  EXPECT_TRUE(Published(kept));
  char object[256];
  ASSERT_TRUE(Ok(SectionObjectName(kept.c_str(), object, sizeof object, &why)));
  shm_unlink(object);
}

// Whether anybody but the caller holds the shared lock of a name's file.
bool LockedByOthers(const std::string& name) {
  char object[256];
  if (!Ok(SectionObjectName(name.c_str(), object, sizeof object, &why))) return false;
  const int fd = shm_open(object, O_RDONLY, 0);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

constexpr uint32_t kTableAt = 256;
constexpr uint32_t kSlots = 128;

// A slot is held while its holder's descriptor is, as seen through any
// other; a release or a death frees it, and a reap clears its bit.
TEST(Section, HolderSlotsAreHeldWhileTheirHoldersAreAndReapedWhenTheyAreGone) {
  const std::string name = TestName("h");
  Section* first = nullptr;
  Section* second = nullptr;
  bool existed = false;
  ASSERT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &first, &existed, &why)));
  ASSERT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &second, &existed, &why)));
  ASSERT_TRUE(Ok(ClaimHolderSlot(first, kTableAt, kSlots, &why)));
  ASSERT_TRUE(Ok(ClaimHolderSlot(second, kTableAt, kSlots, &why)));
  EXPECT_EQ(HolderSlotOf(first), 0);
  EXPECT_EQ(HolderSlotOf(second), 1);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Section* own = nullptr;
    bool joined = false;
    const bool held =
        Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &own, &joined, &why)) &&
        Ok(ClaimHolderSlot(own, kTableAt, kSlots, &why)) && HolderSlotOf(own) == 2;
    const char c = held ? 1 : 0;
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  uint32_t reaped = 9;
  EXPECT_EQ(ReapHolderSlots(first, &reaped), 3u);
  EXPECT_EQ(reaped, 0u);
  EXPECT_TRUE(HolderSlotHeld(first, 2));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_FALSE(HolderSlotHeld(first, 2));
  ReleaseHolder(second);
  EXPECT_FALSE(HolderSlotHeld(first, 1));
  EXPECT_EQ(ReapHolderSlots(first, &reaped), 1u);
  EXPECT_EQ(reaped, 1u);  // the killed child's; a release clears its own bit
  // The freed slots go to the next claims.
  Section* third = nullptr;
  ASSERT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &third, &existed, &why)));
  ASSERT_TRUE(Ok(ClaimHolderSlot(third, kTableAt, kSlots, &why)));
  EXPECT_EQ(HolderSlotOf(third), 1);
  CloseSection(second);
  CloseSection(third);
  EXPECT_TRUE(Published(name));
  CloseSection(first);
  EXPECT_FALSE(Published(name));
}

// A full table refuses the next holder until a slot is given back.
TEST(Section, AFullHolderTableRefusesTheNextClaimUntilASlotIsFree) {
  const std::string name = TestName("n");
  constexpr uint32_t kFew = 64;
  std::vector<Section*> holders(kFew + 1, nullptr);
  bool existed = false;
  for (Section*& s : holders)
    ASSERT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &s, &existed, &why)));
  for (uint32_t i = 0; i < kFew; ++i)
    ASSERT_TRUE(Ok(ClaimHolderSlot(holders[i], kTableAt, kFew, &why)));
  EXPECT_FALSE(Ok(ClaimHolderSlot(holders[kFew], kTableAt, kFew, &why)));
  EXPECT_EQ(why.error, ENOSPC);
  EXPECT_EQ(HolderSlotOf(holders[kFew]), -1);
  ReleaseHolder(holders[17]);
  ASSERT_TRUE(Ok(ClaimHolderSlot(holders[kFew], kTableAt, kFew, &why)));
  EXPECT_EQ(HolderSlotOf(holders[kFew]), 17);
  for (Section* s : holders) CloseSection(s);
  EXPECT_FALSE(Published(name));
}

// A child of fork() holds nothing of its parent's sections: its views of
// them show zeros and write nothing the parent sees, and once the parent
// has closed, nobody holds the name's lock.
TEST(Section, AForkedChildLetsGoOfItsParentsSections) {
  const std::string name = TestName("f");
  Section* s = nullptr;
  bool existed = false;
  ASSERT_TRUE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &s, &existed, &why)));
  ASSERT_TRUE(Ok(ClaimHolderSlot(s, kTableAt, kSlots, &why)));
  void* view = nullptr;
  ASSERT_TRUE(Ok(MapView(s, 8192, &view, &why)));
  auto* bytes = static_cast<char*>(view);
  std::memcpy(bytes + 5000, "parent", 7);
  int pipes[2][2];
  ASSERT_EQ(pipe(pipes[0]), 0);
  ASSERT_EQ(pipe(pipes[1]), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool let_go = SectionInherited(s) && bytes[5000] == '\0';
    std::memcpy(bytes + 6000, "child", 6);
    const char c = let_go ? 1 : 0;
    (void)!write(pipes[0][1], &c, 1);
    char done = 0;
    (void)!read(pipes[1][0], &done, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(pipes[0][0], &c, 1), 1);
  EXPECT_EQ(c, 1);
  EXPECT_FALSE(SectionInherited(s));
  EXPECT_EQ(bytes[6000], '\0');
  EXPECT_TRUE(Ok(UnmapView(view, 8192, &why)));
  ReleaseHolder(s);
  EXPECT_FALSE(LockedByOthers(name)) << "the child still holds its parent's lock";
  CloseSection(s);
  EXPECT_FALSE(Published(name));
  (void)!write(pipes[1][1], &c, 1);
  waitpid(child, nullptr, 0);
  for (auto& p : pipes)
    for (const int fd : p) close(fd);
}

TEST(Section, ANameWhoseHoldersAllDiedIsRemovedNotJoined) {
  const std::string name = TestName("c");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Section* s = nullptr;
    bool existed = false;
    // Ends without closing: only the kernel releases its hold.
    _exit(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &s, &existed, &why)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(Published(name));

  // A sweep of another process may hold the name's lock for a moment,
  // which makes it look held: the open is tried again then.
  bool opened = true;
  for (int attempt = 0; attempt < 100 && opened; ++attempt) {
    Section* s = nullptr;
    opened = Ok(OpenSection(name.c_str(), OwnerOnlyAccess(), &s, &why));
    if (opened) {
      CloseSection(s, SectionEnd::kKeepName);
      usleep(1000);
    }
  }
  EXPECT_FALSE(opened) << "a name nobody holds was joined";
  EXPECT_EQ(why.error, ENOENT);
  EXPECT_FALSE(Published(name));
}

TEST(Section, ANameOthersMayOpenIsRefused) {
  const std::string name = TestName("d");
  char object[256];
  ASSERT_TRUE(Ok(SectionObjectName(name.c_str(), object, sizeof object, &why)));
  const int fd = shm_open(object, O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ASSERT_EQ(ftruncate(fd, 65536), 0);
  close(fd);

  Section* s = nullptr;
  bool existed = false;
  EXPECT_FALSE(Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &s, &existed, &why)));
  EXPECT_EQ(why.error, EACCES);
  EXPECT_FALSE(Ok(OpenSection(name.c_str(), OwnerOnlyAccess(), &s, &why)));
  EXPECT_EQ(why.error, EACCES);
  shm_unlink(object);
}

TEST(Section, AFileSectionGrowsItsFileAndSharesItsBytes) {
  velk::testing::TempDir dir;
  const std::string path = dir.path() + "image";
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  Section* s = nullptr;
  ASSERT_TRUE(Ok(CreateFileSection(fd, 12288, &s, &why)));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 12288);
  void* view = nullptr;
  ASSERT_TRUE(Ok(MapView(s, 12288, &view, &why)));
  std::memcpy(static_cast<char*>(view) + 9000, "file", 5);
  ASSERT_TRUE(Ok(FlushView(view, 12288, &why)));
  char back[5] = {};
  ASSERT_EQ(pread(fd, back, sizeof back, 9000), 5);
  EXPECT_STREQ(back, "file");
  EXPECT_TRUE(Ok(UnmapView(view, 12288, &why)));
  CloseSection(s);
  close(fd);
}

// A size beyond RLIMIT_FSIZE is refused with an error rather than with the
// SIGXFSZ that would end the host process.
TEST(Section, ASizeBeyondTheFileSizeLimitIsAnErrorNotASignal) {
  const std::string name = TestName("e");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit = {65536, 65536};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    Section* s = nullptr;
    bool existed = false;
    if (Ok(CreateSection(name.c_str(), 1 << 20, OwnerOnlyAccess(), &s, &existed, &why))) _exit(11);
    if (why.error != EFBIG) _exit(12);
    if (Ok(CreateSection("", 1 << 20, OwnerOnlyAccess(), &s, &existed, &why))) _exit(13);
    if (!Ok(CreateSection(name.c_str(), 65536, OwnerOnlyAccess(), &s, &existed, &why))) _exit(14);
    if (Ok(CommitView(s, 1 << 20, 0, &why)) || why.error != EFBIG) _exit(15);
    if (!Ok(CommitView(s, 65536, 0, &why))) _exit(16);
    CloseSection(s);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Published(name));
}

}  // namespace
}  // namespace velk::platform
