// Copies of record fields: a few dozen bytes whose count the image's
// geometry gives, too few to be worth a call into the C library.
#ifndef VELK_STORE_FIELD_COPY_H_
#define VELK_STORE_FIELD_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk {

// Copies `n` bytes between ranges that do not overlap. From 8 to 32 bytes
// in two loads and two stores, which may cover the middle bytes twice.
inline void CopyFieldBytes(void* to, const void* from, size_t n) {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  if (n >= 8 && n <= 16) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    std::memcpy(d, &head, 8);
    std::memcpy(d + n - 8, &tail, 8);
    return;
  }
  if (n > 16 && n <= 32) {
    struct Chunk {
      uint8_t bytes[16];
    };
    Chunk head;
    Chunk tail;
    std::memcpy(&head, s, 16);
    std::memcpy(&tail, s + n - 16, 16);
    std::memcpy(d, &head, 16);
    std::memcpy(d + n - 16, &tail, 16);
    return;
  }
  std::memcpy(d, s, n);
}

}  // namespace velk

#endif  // VELK_STORE_FIELD_COPY_H_
