/*
 * Runs one block through the chained XOR in either direction. Both loops advance the chain by the
 * scrambled word, so restoring retraces the chain that scrambling took, while the returned key
 * depends on the plain first word.
 */
#include "format/scramble.h"

#include <cstring>

namespace velk {

uint32_t ScrambleInto(uint8_t* destination, const uint8_t* source, uint32_t size, uint32_t key) {
  const uint32_t next = NextScrambleKey(key, source, size);
  uint32_t chain = key;
  uint32_t i = 0;
  for (; i + 4 <= size; i += 4) {
    // With key 5 and a first word of 3, c is 6 and the next chain is (5 + 6) ^ 6 = 13.
    const uint32_t c = Load32(source + i) ^ chain;
    Store32(destination + i, c);
    chain = (chain + c) ^ c;
  }
  if (destination != source) std::memcpy(destination + i, source + i, size - i);
  return next;
}

uint32_t UnscrambleInPlace(uint8_t* bytes, uint32_t size, uint32_t key) {
  uint32_t chain = key;
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t c = Load32(bytes + i);
    Store32(bytes + i, c ^ chain);
    chain = (chain + c) ^ c;
  }
  // This has to follow the loop: only now does the block start with its plain word.
  return NextScrambleKey(key, bytes, size);
}

}  // namespace velk
