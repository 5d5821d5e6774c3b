// MD5 (RFC 1321) over a caller-supplied context.
//
// The context's first 88 bytes are the bit count (two u32 words, low first),
// the state words A B C D and the pending partial block. It is copied in and
// out with memcpy, so callers may hand any byte buffer, aligned or not.
#include "hash/md5.h"

#include <bit>
#include <cstring>

namespace velk {
namespace {

constexpr uint32_t kContextSize = 88;
constexpr uint32_t kBlockSize = 64;

struct Md5Context {
  uint32_t bits[2];  // number of bits hashed, low word first
  uint32_t state[4];
  uint8_t buffer[kBlockSize];
};
static_assert(sizeof(Md5Context) == kContextSize);

// floor(|sin(i + 1)| * 2^32) for step i.
constexpr uint32_t kSine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// Left-rotation amounts: four per round, repeated for the round's 16 steps.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t LoadLE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void Transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int word;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        word = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        word = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        word = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        word = (7 * i) % 16;
        break;
    }
    const uint32_t rotated = std::rotl(a + f + kSine[i] + x[word], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void Absorb(Md5Context& ctx, const uint8_t* data, uint32_t length) {
  uint32_t pending = (ctx.bits[0] >> 3) % kBlockSize;

  const uint32_t low_bits = length << 3;
  ctx.bits[0] += low_bits;
  if (ctx.bits[0] < low_bits) ++ctx.bits[1];
  ctx.bits[1] += length >> 29;

  if (pending != 0) {
    const uint32_t room = kBlockSize - pending;
    if (length < room) {
      std::memcpy(ctx.buffer + pending, data, length);
      return;
    }
    std::memcpy(ctx.buffer + pending, data, room);
    Transform(ctx.state, ctx.buffer);
    data += room;
    length -= room;
  }
  for (; length >= kBlockSize; data += kBlockSize, length -= kBlockSize) {
    Transform(ctx.state, data);
  }
  if (length != 0) std::memcpy(ctx.buffer, data, length);
}

void Finish(Md5Context& ctx, void* digest) {
  static constexpr uint8_t kPadding[kBlockSize] = {0x80};
  uint8_t length_bytes[8];
  StoreLE(length_bytes, ctx.bits[0]);
  StoreLE(length_bytes + 4, ctx.bits[1]);

  const uint32_t pending = (ctx.bits[0] >> 3) % kBlockSize;
  Absorb(ctx, kPadding, pending < 56 ? 56 - pending : 120 - pending);
  Absorb(ctx, length_bytes, sizeof length_bytes);

  uint8_t out[kMd5DigestSize];
  for (int i = 0; i < 4; ++i) StoreLE(out + 4 * i, ctx.state[i]);
  std::memcpy(digest, out, sizeof out);
}

Md5Context LoadContext(const void* context) {
  Md5Context ctx;
  std::memcpy(&ctx, context, sizeof ctx);
  return ctx;
}

void StoreContext(void* context, const Md5Context& ctx) { std::memcpy(context, &ctx, sizeof ctx); }

bool CanFinish(const void* context, const uint32_t* digest_size, const void* digest) {
  return context != nullptr && digest_size != nullptr && *digest_size >= kMd5DigestSize &&
         digest != nullptr;
}

uint32_t Md5Init(void* /*reserved*/, void* context, uint32_t context_size, uint32_t digest_size,
                 uint32_t flags) {
  if (context == nullptr || context_size < kContextSize || digest_size != kMd5DigestSize ||
      flags != 0) {
    return 0;
  }
  Md5Context ctx{};
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xEFCDAB89;
  ctx.state[2] = 0x98BADCFE;
  ctx.state[3] = 0x10325476;
  StoreContext(context, ctx);
  return 1;
}

uint32_t Md5Update(void* context, const void* data, int32_t length) {
  if (context == nullptr || data == nullptr || length <= 0) return 1;
  Md5Context ctx = LoadContext(context);
  Absorb(ctx, static_cast<const uint8_t*>(data), static_cast<uint32_t>(length));
  StoreContext(context, ctx);
  return 1;
}

uint32_t Md5Peek(const void* context, uint32_t* digest_size, void* digest) {
  if (!CanFinish(context, digest_size, digest)) return 0;
  Md5Context copy = LoadContext(context);
  Finish(copy, digest);
  *digest_size = kMd5DigestSize;
  return 1;
}

uint32_t Md5Finalize(void* context, uint32_t* digest_size, void* digest) {
  if (!CanFinish(context, digest_size, digest)) return 0;
  *digest_size = kMd5DigestSize;
  Md5Context ctx = LoadContext(context);
  Finish(ctx, digest);
  StoreContext(context, ctx);
  return 1;
}

}  // namespace

const HashApi hash_api_md5 = {Md5Init, Md5Update, Md5Peek, Md5Finalize, kContextSize};

}  // namespace velk
