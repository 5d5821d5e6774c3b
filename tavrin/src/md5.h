// MD5 (RFC 1321), for checking a module's metadata digest before the module
// is loaded. The host keeps its own so that it never depends on a module.
#ifndef TAVRIN_SRC_MD5_H_
#define TAVRIN_SRC_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin {

class Md5 {
 public:
  using Digest = std::array<uint8_t, 16>;

  Md5();
  void Update(const void* data, size_t size);
  // The digest of everything added so far; the object is spent afterwards.
  Digest Finish();

  static Digest Of(const void* data, size_t size);

 private:
  void Block(const uint8_t* block);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes added
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

}  // namespace tavrin

#endif  // TAVRIN_SRC_MD5_H_
