#include "store/field_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velk {
namespace {

// Every size around the overlapping copies' bounds: each byte lands where it
// belongs, and nothing is written beside the destination, at any alignment.
TEST(FieldCopyTest, CopiesExactlyTheBytesAskedForAtEverySizeAndAlignment) {
  constexpr size_t kGuard = 16;
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t shift = 0; shift < 8; ++shift) {
      std::vector<uint8_t> from(n + 8);
      for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(i * 7 + 1);
      std::vector<uint8_t> to(n + 2 * kGuard + 8, 0xEE);
      CopyFieldBytes(to.data() + kGuard + shift, from.data() + (7 - shift), n);
      for (size_t i = 0; i < to.size(); ++i) {
        const bool inside = i >= kGuard + shift && i < kGuard + shift + n;
        const uint8_t want = inside ? from[i - kGuard - shift + (7 - shift)] : 0xEE;
        ASSERT_EQ(to[i], want) << "n=" << n << " shift=" << shift << " byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace velk
