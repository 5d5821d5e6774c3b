// Copies of record fields: a few dozen bytes whose count the image's
// geometry gives, too few to be worth a call into the C library.
#ifndef VELK_STORE_FIELD_COPY_H_
#define VELK_STORE_FIELD_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk {

// Copies `n` bytes, from N to 2N, as a head and a tail of N bytes each,
// which may overlap in the middle.
template <size_t N>
inline void CopyHeadAndTail(uint8_t* d, const uint8_t* s, size_t n) {
  struct Chunk {
    uint8_t bytes[N];
  };
  Chunk head;
  Chunk tail;
  std::memcpy(&head, s, N);
  std::memcpy(&tail, s + n - N, N);
  std::memcpy(d, &head, N);
  std::memcpy(d + n - N, &tail, N);
}

// Copies `n` bytes between ranges that do not overlap. From 8 to 32 bytes
// in two loads and two stores, which may cover the middle bytes twice.
inline void CopyFieldBytes(void* to, const void* from, size_t n) {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  if (n >= 8 && n <= 16) return CopyHeadAndTail<8>(d, s, n);
  if (n > 16 && n <= 32) return CopyHeadAndTail<16>(d, s, n);
  std::memcpy(d, s, n);
}

}  // namespace velk

#endif  // VELK_STORE_FIELD_COPY_H_
