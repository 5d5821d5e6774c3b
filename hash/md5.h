// MD5 (RFC 1321) behind a table of functions with size checks.
#ifndef VELK_HASH_MD5_H_
#define VELK_HASH_MD5_H_

#include <cstdint>

namespace velk {

struct HashApi {
  // Refuses (0) unless context_size >= ContextSize, digest_size == 16 and
  // flags == 0; otherwise starts a digest in the context (1).
  uint32_t (*Init)(void* reserved, void* context, uint32_t context_size, uint32_t digest_size,
                   uint32_t flags);
  // Adds `length` bytes; a length of 0 or less adds nothing. Always 1.
  uint32_t (*Update)(void* context, const void* data, int32_t length);
  // Writes the digest of the bytes so far and sets *digest_size to 16,
  // leaving the context open. Refuses (0, nothing written) for a null size
  // pointer, a size below 16 or a null buffer.
  uint32_t (*Peek)(const void* context, uint32_t* digest_size, void* digest);
  // As Peek, but finishes the context itself; it is spent afterwards.
  uint32_t (*Finalize)(void* context, uint32_t* digest_size, void* digest);
  uint32_t ContextSize;  // 88
};

extern const HashApi hash_api_md5;

inline constexpr uint32_t kMd5DigestSize = 16;
inline constexpr uint32_t kMd5ContextBuffer = 128;  // what every caller reserves

}  // namespace velk

#endif  // VELK_HASH_MD5_H_
