// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps,
// the message padded with 0x80, zeros and its bit length (little-endian).
#include "md5.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin {
namespace {

// The additive constants: floor(2^32 * |sin(i + 1)|). Double precision gives
// every one of them exactly; the RFC's test suite confirms it.
const std::array<uint32_t, 64>& SineTable() {
  // A local static is built once, on the first call, even when several threads hash at the same
  // time.
  static const std::array<uint32_t, 64> table = [] {
    std::array<uint32_t, 64> t{};
    for (int i = 0; i < 64; ++i) {
      // For i = 0 this is floor(0.84147... * 2^32) = 0xd76aa478.
      t[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
    return t;
  }();
  return table;
}

// One row per round, its four shifts used in turn: step 21 is in round 1 and takes kShift[1][1] =
// 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since shifting by 32 is undefined; kShift stays within 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Built byte by byte, so p needs no alignment. The casts keep p[3] << 24 out of the sign bit of an
// int.
inline uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

Md5::Md5() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u}, buffer_{} {}

void Md5::Block(const uint8_t* block) {
  const std::array<uint32_t, 64>& k = SineTable();
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Word(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    const uint32_t rotated = RotateLeft(a + f + k[i] + x[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::Update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  length_ += size;
  if (buffered_ > 0) {
    // With 60 bytes buffered and 10 added, 4 complete the block and the other 6 end up at the
    // start of the buffer.
    const size_t take = std::min(size, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    if (buffered_ < sizeof buffer_) return;
    Block(buffer_);
    buffered_ = 0;
  }
  for (; size >= 64; p += 64, size -= 64) Block(p);
  if (size > 0) std::memcpy(buffer_, p, size);
  buffered_ = size;
}

Md5::Digest Md5::Finish() {
  // Taken before the padding goes through Update, which adds to length_ as well.
  const uint64_t bits = length_ * 8;
  uint8_t pad[72] = {0x80};
  // Padding leaves room for the 8 length bytes at the end of a block: 3 buffered bytes get 53 and
  // end at 64, while 56 get 64 and end at 128. The latter needs all 72 bytes of pad.
  const size_t pad_size = (buffered_ < 56 ? 56 : 120) - buffered_;
  for (int i = 0; i < 8; ++i) pad[pad_size + i] = static_cast<uint8_t>(bits >> (8 * i));
  Update(pad, pad_size + 8);
  Digest out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
  }
  return out;
}

Md5::Digest Md5::Of(const void* data, size_t size) {
  Md5 md5;
  md5.Update(data, size);
  return md5.Finish();
}

}  // namespace tavrin
