// The host heap and its injected failures.
#include <gtest/gtest.h>

#include <string>

#include "tavrin/host.h"
#include "test_util.h"

namespace tavrin {
namespace {

using testing_util::HostTest;

class Heap : public HostTest {
 protected:
  // Both helpers go through the root's service table, so the tests take the path a module takes.
  tERROR Allocate(void** block, tDWORD size = 16) {
    return host_.root()->sys->AllocateMemory(host_.root(), block, size);
  }
  tERROR Free(void* block) { return host_.root()->sys->FreeMemory(host_.root(), block); }
};

TEST_F(Heap, FailureInjectionPicksTheAllocations) {
  const struct {
    int after, count;
    const char* pattern;  // of six allocations: o ok, f failed
  } cases[] = {
      {0, 0, "oooooo"}, {0, -1, "ffffff"}, {2, 2, "ooffoo"}, {1, 1, "ofoooo"}, {3, -1, "ooofff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Restarts the attempt count at 0, so each row stands alone: with {2, 2}, attempts 2 and 3
    // fail, giving ooffoo.
    host_.FailAllocations(c.after, c.count);
    std::string got;
    for (int i = 0; i < 6; ++i) {
      // Starts non-null to show that a failed call sets it to null.
      void* block = reinterpret_cast<void*>(1);
      const tERROR r = Allocate(&block);
      got += r == errOK ? 'o' : 'f';
      if (r == errOK) {
        EXPECT_NE(block, nullptr);
        EXPECT_EQ(Free(block), errOK);
      } else {
        EXPECT_EQ(r, errOUT_OF_MEMORY);
        EXPECT_EQ(block, nullptr);
      }
    }
    EXPECT_EQ(got, c.pattern);
  }
}

TEST_F(Heap, BlocksAreCountedAndCheckedOnFree) {
  void* a = nullptr;
  void* b = nullptr;
  // Size 0 still yields a real block, to be freed and counted like any other.
  ASSERT_EQ(Allocate(&a, 0), errOK);
  ASSERT_EQ(Allocate(&b, 1 << 20), errOK);
  static_cast<char*>(b)[(1 << 20) - 1] = 1;
  EXPECT_EQ(Allocate(nullptr), errPARAMETER_INVALID);
  EXPECT_EQ(Free(a), errOK);
  EXPECT_EQ(Free(a), errPARAMETER_INVALID) << "freed twice";
  int local = 0;
  EXPECT_EQ(Free(&local), errPARAMETER_INVALID) << "never allocated";
  EXPECT_EQ(Free(nullptr), errOK);
  const HostStats s = host_.stats();
  // a and b count; the request with a null out pointer does not. Of the frees only the first of a
  // counts: refused ones and the null free leave the counter alone.
  EXPECT_EQ(s.allocations, 2u);
  EXPECT_EQ(s.frees, 1u);
  // b is left to the host, which frees it with itself.
}

}  // namespace
}  // namespace tavrin
