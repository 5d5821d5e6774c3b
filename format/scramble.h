// The file scrambler's transform: a chained XOR over the 32-bit words of a
// block of a file's cluster data (a cluster's RecordsInCluster word, or one
// stored record), under a running key that advances after every block by the
// block's first plain word. Only whole words are transformed: the last
// size % 4 bytes of a block stay plain.
#ifndef VELK_FORMAT_SCRAMBLE_H_
#define VELK_FORMAT_SCRAMBLE_H_

#include <cstdint>

#include "format/header.h"

namespace velk {

// The key after a block: (key + w) XOR w, w being the block's first plain
// word (0 for a block shorter than 4 bytes).
inline uint32_t NextScrambleKey(uint32_t key, const void* plain, uint32_t size) {
  const uint32_t w = size >= 4 ? Load32(plain) : 0;
  return (key + w) ^ w;
}

// One block from `source` to `destination` (the same place, or apart) under
// the chain from `key`; returns the key after the block, from the plain
// first word read before it can be overwritten.
uint32_t ScrambleInto(uint8_t* destination, const uint8_t* source, uint32_t size, uint32_t key);

// Restores one block in place under the chain from `key`; returns the key
// after the block.
uint32_t UnscrambleInPlace(uint8_t* bytes, uint32_t size, uint32_t key);

}  // namespace velk

#endif  // VELK_FORMAT_SCRAMBLE_H_
