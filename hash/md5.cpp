// MD5 (RFC 1321) over a caller-supplied context.
//
// The context's first 88 bytes are the bit count (two u32 words, low first),
// the state words A B C D and the pending partial block. It is copied in and
// out with memcpy, so callers may hand any byte buffer, aligned or not.
#include "hash/md5.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace velk {
namespace {

constexpr uint32_t kContextSize = 88;
constexpr uint32_t kBlockSize = 64;

// There is no separate field for the fill of the buffer: it follows from the bit count, so the two
// must be updated together.
struct Md5Context {
  uint32_t bits[2];  // number of bits hashed, low word first
  uint32_t state[4];
  uint8_t buffer[kBlockSize];
};
// 8 + 16 + 64 = 88 leaves no room for padding, which matters because Absorb finds the fields in
// the caller's raw bytes by their offsets.
static_assert(sizeof(Md5Context) == kContextSize);

uint32_t LoadLE(const uint8_t* p) {
  // Assembling the word from bytes gives the same value on any host byte order. Each byte is
  // widened first, since shifting a promoted int by 24 could reach its sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The four round functions, in the forms that need the fewest operations.
struct RoundF {
  // Picks bits by b: where b has a 1 the result is c's bit, elsewhere d's. It equals (b & c) | (~b
  // & d) with one operation fewer.
  static uint32_t Mix(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
};
struct RoundH {
  static uint32_t Mix(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
};
struct RoundI {
  static uint32_t Mix(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }
};

// One step: a = b + rotl(a + mix(b, c, d) + word + sine, shift). Written out
// for each of the 64 steps so that every index, constant and shift is
// known to the compiler.
template <class R, int kShift>
inline __attribute__((always_inline)) void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d,
                                                uint32_t word, uint32_t sine) {
  a = b + std::rotl(a + word + sine + R::Mix(b, c, d), kShift);
}

// G's two terms have no bit in common, so they may be added one at a time:
// the one without b is ready before b is.
template <int kShift>
inline __attribute__((always_inline)) void StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d,
                                                 uint32_t word, uint32_t sine) {
  // Picks bits by d: b's where d has a 1, c's where it has a 0. Since no position is set in both
  // terms, adding them carries nothing and equals OR.
  a = b + std::rotl(a + word + sine + (c & ~d) + (b & d), kShift);
}

// Mixes one 64-byte block into the state. Instead of moving values between variables, each step
// names them in rotated order, so a, d, c and b are updated in turn and the roles are back in
// place after four steps.
void Transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // The first round takes the words in order; the later ones visit the same sixteen in other
  // orders.
  Step<RoundF, 7>(a, b, c, d, x[0], 0xD76AA478);
  Step<RoundF, 12>(d, a, b, c, x[1], 0xE8C7B756);
  Step<RoundF, 17>(c, d, a, b, x[2], 0x242070DB);
  Step<RoundF, 22>(b, c, d, a, x[3], 0xC1BDCEEE);
  Step<RoundF, 7>(a, b, c, d, x[4], 0xF57C0FAF);
  Step<RoundF, 12>(d, a, b, c, x[5], 0x4787C62A);
  Step<RoundF, 17>(c, d, a, b, x[6], 0xA8304613);
  Step<RoundF, 22>(b, c, d, a, x[7], 0xFD469501);
  Step<RoundF, 7>(a, b, c, d, x[8], 0x698098D8);
  Step<RoundF, 12>(d, a, b, c, x[9], 0x8B44F7AF);
  Step<RoundF, 17>(c, d, a, b, x[10], 0xFFFF5BB1);
  Step<RoundF, 22>(b, c, d, a, x[11], 0x895CD7BE);
  Step<RoundF, 7>(a, b, c, d, x[12], 0x6B901122);
  Step<RoundF, 12>(d, a, b, c, x[13], 0xFD987193);
  Step<RoundF, 17>(c, d, a, b, x[14], 0xA679438E);
  Step<RoundF, 22>(b, c, d, a, x[15], 0x49B40821);

  // The word index goes up by 5 modulo 16 from 1: 1, 6, 11, 0 and so on.
  StepG<5>(a, b, c, d, x[1], 0xF61E2562);
  StepG<9>(d, a, b, c, x[6], 0xC040B340);
  StepG<14>(c, d, a, b, x[11], 0x265E5A51);
  StepG<20>(b, c, d, a, x[0], 0xE9B6C7AA);
  StepG<5>(a, b, c, d, x[5], 0xD62F105D);
  StepG<9>(d, a, b, c, x[10], 0x02441453);
  StepG<14>(c, d, a, b, x[15], 0xD8A1E681);
  StepG<20>(b, c, d, a, x[4], 0xE7D3FBC8);
  StepG<5>(a, b, c, d, x[9], 0x21E1CDE6);
  StepG<9>(d, a, b, c, x[14], 0xC33707D6);
  StepG<14>(c, d, a, b, x[3], 0xF4D50D87);
  StepG<20>(b, c, d, a, x[8], 0x455A14ED);
  StepG<5>(a, b, c, d, x[13], 0xA9E3E905);
  StepG<9>(d, a, b, c, x[2], 0xFCEFA3F8);
  StepG<14>(c, d, a, b, x[7], 0x676F02D9);
  StepG<20>(b, c, d, a, x[12], 0x8D2A4C8A);

  // Here the index goes up by 3 modulo 16 from 5: 5, 8, 11, 14, 1.
  Step<RoundH, 4>(a, b, c, d, x[5], 0xFFFA3942);
  Step<RoundH, 11>(d, a, b, c, x[8], 0x8771F681);
  Step<RoundH, 16>(c, d, a, b, x[11], 0x6D9D6122);
  Step<RoundH, 23>(b, c, d, a, x[14], 0xFDE5380C);
  Step<RoundH, 4>(a, b, c, d, x[1], 0xA4BEEA44);
  Step<RoundH, 11>(d, a, b, c, x[4], 0x4BDECFA9);
  Step<RoundH, 16>(c, d, a, b, x[7], 0xF6BB4B60);
  Step<RoundH, 23>(b, c, d, a, x[10], 0xBEBFBC70);
  Step<RoundH, 4>(a, b, c, d, x[13], 0x289B7EC6);
  Step<RoundH, 11>(d, a, b, c, x[0], 0xEAA127FA);
  Step<RoundH, 16>(c, d, a, b, x[3], 0xD4EF3085);
  Step<RoundH, 23>(b, c, d, a, x[6], 0x04881D05);
  Step<RoundH, 4>(a, b, c, d, x[9], 0xD9D4D039);
  Step<RoundH, 11>(d, a, b, c, x[12], 0xE6DB99E5);
  Step<RoundH, 16>(c, d, a, b, x[15], 0x1FA27CF8);
  Step<RoundH, 23>(b, c, d, a, x[2], 0xC4AC5665);

  // The last round goes up by 7 modulo 16 from 0: 0, 7, 14, 5.
  Step<RoundI, 6>(a, b, c, d, x[0], 0xF4292244);
  Step<RoundI, 10>(d, a, b, c, x[7], 0x432AFF97);
  Step<RoundI, 15>(c, d, a, b, x[14], 0xAB9423A7);
  Step<RoundI, 21>(b, c, d, a, x[5], 0xFC93A039);
  Step<RoundI, 6>(a, b, c, d, x[12], 0x655B59C3);
  Step<RoundI, 10>(d, a, b, c, x[3], 0x8F0CCC92);
  Step<RoundI, 15>(c, d, a, b, x[10], 0xFFEFF47D);
  Step<RoundI, 21>(b, c, d, a, x[1], 0x85845DD1);
  Step<RoundI, 6>(a, b, c, d, x[8], 0x6FA87E4F);
  Step<RoundI, 10>(d, a, b, c, x[15], 0xFE2CE6E0);
  Step<RoundI, 15>(c, d, a, b, x[6], 0xA3014314);
  Step<RoundI, 21>(b, c, d, a, x[13], 0x4E0811A1);
  Step<RoundI, 6>(a, b, c, d, x[4], 0xF7537E82);
  Step<RoundI, 10>(d, a, b, c, x[11], 0xBD3AF235);
  Step<RoundI, 15>(c, d, a, b, x[2], 0x2AD7D2BB);
  Step<RoundI, 21>(b, c, d, a, x[9], 0xEB86D391);

  // The old state is added back rather than replaced, so a block's steps cannot simply be run
  // backwards; the sums are the starting state of the next block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Adds `length` bytes to the count and hashes every block they complete.
// Works on the context in place: a short update copies only its bytes.
void Absorb(uint8_t* context, const uint8_t* data, uint32_t length) {
  uint32_t bits[2];
  std::memcpy(bits, context + offsetof(Md5Context, bits), sizeof bits);
  // The count in bytes modulo 64 is the fill of the buffer: after 3 bytes the count is 24 bits,
  // and 24 >> 3 = 3. The high word can be ignored, as it stands for multiples of 2^29 bytes, which
  // 64 divides.
  uint32_t pending = (bits[0] >> 3) % kBlockSize;
  // The shift drops the top three bits of length; they are added to the high word below. For
  // 0x20000000 bytes low_bits is 0 and the high word gains 1.
  const uint32_t low_bits = length << 3;
  bits[0] += low_bits;
  // An unsigned sum that wrapped is smaller than either addend, so this is the carry.
  if (bits[0] < low_bits) ++bits[1];
  bits[1] += length >> 29;
  std::memcpy(context + offsetof(Md5Context, bits), bits, sizeof bits);

  uint8_t* buffer = context + offsetof(Md5Context, buffer);
  const uint32_t room = kBlockSize - pending;
  // Strictly less: data that exactly fills the block is hashed at once, so the buffer never stays
  // full and pending stays within 0 to 63.
  if (length < room) {
    std::memcpy(buffer + pending, data, length);
    return;
  }
  uint32_t state[4];
  std::memcpy(state, context + offsetof(Md5Context, state), sizeof state);
  // The buffered bytes come earlier in the message, so their block must be completed and hashed
  // before any block is taken straight from data.
  if (pending != 0) {
    std::memcpy(buffer + pending, data, room);
    Transform(state, buffer);
    data += room;
    length -= room;
  }
  for (; length >= kBlockSize; data += kBlockSize, length -= kBlockSize) Transform(state, data);
  // The buffer was either empty or has just been used up, so the rest goes to its start.
  if (length != 0) std::memcpy(buffer, data, length);
  std::memcpy(context + offsetof(Md5Context, state), state, sizeof state);
}

// Appends the padding and the message length, then writes the digest. The context is changed on
// the way, so a caller that wants to go on hashing must pass a copy.
void Finish(Md5Context& ctx, void* digest) {
  static constexpr uint8_t kPadding[kBlockSize] = {0x80};
  uint8_t length_bytes[8];
  // The length is saved before any padding goes in, because Absorb counts padding bytes like
  // message bytes.
  StoreLE(length_bytes, ctx.bits[0]);
  StoreLE(length_bytes + 4, ctx.bits[1]);

  const uint32_t pending = (ctx.bits[0] >> 3) % kBlockSize;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&ctx);
  // Pads to 56 bytes modulo 64, leaving 8 for the length. At least one byte is needed for the 0x80
  // mark: 55 pending bytes take 1, while 56 take 64 and spill into another block. That maximum is
  // the size of kPadding.
  Absorb(bytes, kPadding, pending < 56 ? 56 - pending : 120 - pending);
  // These 8 bytes complete the block, so the state is final and nothing is pending afterwards.
  Absorb(bytes, length_bytes, sizeof length_bytes);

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

// *digest_size is the room at digest on entry; on success the callers set it to the size of the
// digest written.
bool CanFinish(const void* context, const uint32_t* digest_size, const void* digest) {
  return context != nullptr && digest_size != nullptr && *digest_size >= kMd5DigestSize &&
         digest != nullptr;
}

uint32_t Md5Init(void* /*reserved*/, void* context, uint32_t context_size, uint32_t digest_size,
                 uint32_t flags) {
  // The digest size must match exactly here, while CanFinish accepts a larger buffer. A refused
  // call leaves the context untouched.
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
  // An empty, negative or null input counts as success and hashes nothing. The check also makes
  // the later cast of length to unsigned value-preserving.
  if (context == nullptr || data == nullptr || length <= 0) return 1;
  Absorb(static_cast<uint8_t*>(context), static_cast<const uint8_t*>(data),
         static_cast<uint32_t>(length));
  return 1;
}

uint32_t Md5Peek(const void* context, uint32_t* digest_size, void* digest) {
  if (!CanFinish(context, digest_size, digest)) return 0;
  // Finishing a copy leaves the caller's context as it was, so more data can follow and the digest
  // can be asked for again.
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
  // What is stored back includes the padding and length blocks. Further updates would continue
  // from those, so a new message needs Md5Init first.
  StoreContext(context, ctx);
  return 1;
}

}  // namespace

// The functions above are local to this file and are reached from elsewhere through this table. It
// is filled by position, so the order must match HashApi's; the last entry is the smallest context
// size Md5Init accepts.
const HashApi hash_api_md5 = {Md5Init, Md5Update, Md5Peek, Md5Finalize, kContextSize};

}  // namespace velk
