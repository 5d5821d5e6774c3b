// The file scrambler's transform: a chained XOR over the 32-bit words of a
// block of a file's cluster data (a cluster's RecordsInCluster word, or one
// stored record), under a running key that advances after every block by the
// block's first plain word. Only whole words are transformed: the last
// size % 4 bytes of a block stay plain.
#ifndef VELK_FORMAT_SCRAMBLE_H_
#define VELK_FORMAT_SCRAMBLE_H_

#include <cstdint>
#include <cstring>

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
// first word read before it can be overwritten. Inline: Save and Load call
// it for every record, and a record is a few words.
inline uint32_t ScrambleInto(uint8_t* destination, const uint8_t* source, uint32_t size,
                             uint32_t key) {
  const uint32_t next = NextScrambleKey(key, source, size);
  uint32_t chain = key;
  uint32_t i = 0;
  for (; i + 4 <= size; i += 4) {
    const uint32_t c = Load32(source + i) ^ chain;
    Store32(destination + i, c);
    chain = (chain + c) ^ c;
  }
  if (destination != source) std::memcpy(destination + i, source + i, size - i);
  return next;
}

// Restores one block in place under the chain from `key`; returns the key
// after the block.
inline uint32_t UnscrambleInPlace(uint8_t* bytes, uint32_t size, uint32_t key) {
  uint32_t chain = key;
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t c = Load32(bytes + i);
    Store32(bytes + i, c ^ chain);
    chain = (chain + c) ^ c;
  }
  return NextScrambleKey(key, bytes, size);
}

// Scrambles `count` records of `stored` bytes each, `stride` bytes apart at
// `source`, into `destination` back to back (or in place, `stride` being
// `stored`), block after block from `key`;
// returns the key after the last. Two records go through at a time: the key
// of the second needs only the first's plain first word, so their chains
// run side by side.
inline uint32_t ScrambleRecordsInto(uint8_t* destination, const uint8_t* source, uint32_t count,
                                    uint32_t stride, uint32_t stored, uint32_t key) {
  const uint32_t words = stored / 4;
  const uint32_t tail = stored % 4;
  uint32_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const uint8_t* a = source;
    const uint8_t* b = source + stride;
    uint8_t* out_a = destination;
    uint8_t* out_b = destination + stored;
    uint32_t chain_a = key;
    uint32_t chain_b = NextScrambleKey(key, a, stored);
    key = NextScrambleKey(chain_b, b, stored);
    for (uint32_t w = 0; w < words; ++w) {
      const uint32_t c_a = Load32(a + 4 * w) ^ chain_a;
      const uint32_t c_b = Load32(b + 4 * w) ^ chain_b;
      Store32(out_a + 4 * w, c_a);
      Store32(out_b + 4 * w, c_b);
      chain_a = (chain_a + c_a) ^ c_a;
      chain_b = (chain_b + c_b) ^ c_b;
    }
    if (out_a != a) {
      std::memcpy(out_a + 4 * words, a + 4 * words, tail);
      std::memcpy(out_b + 4 * words, b + 4 * words, tail);
    }
    source += 2 * stride;
    destination += 2 * stored;
  }
  if (j < count) key = ScrambleInto(destination, source, stored, key);
  return key;
}

// Restores `count` blocks of `size` bytes each that lie back to back, in
// place, from `key`; returns the key after the last. Two blocks at a time,
// as ScrambleRecordsInto does: the second's key needs only the first's
// first word.
inline uint32_t UnscrambleRecordsInPlace(uint8_t* bytes, uint32_t count, uint32_t size,
                                         uint32_t key) {
  const uint32_t words = size / 4;
  uint32_t j = 0;
  if (words != 0) {
    for (; j + 2 <= count; j += 2) {
      uint8_t* a = bytes;
      uint8_t* b = bytes + size;
      const uint32_t first_a = Load32(a) ^ key;
      uint32_t chain_a = key;
      uint32_t chain_b = (key + first_a) ^ first_a;
      const uint32_t first_b = Load32(b) ^ chain_b;
      key = (chain_b + first_b) ^ first_b;
      for (uint32_t w = 0; w < words; ++w) {
        const uint32_t c_a = Load32(a + 4 * w);
        const uint32_t c_b = Load32(b + 4 * w);
        Store32(a + 4 * w, c_a ^ chain_a);
        Store32(b + 4 * w, c_b ^ chain_b);
        chain_a = (chain_a + c_a) ^ c_a;
        chain_b = (chain_b + c_b) ^ c_b;
      }
      bytes += 2 * size;
    }
  }
  for (; j < count; ++j, bytes += size) key = UnscrambleInPlace(bytes, size, key);
  return key;
}

}  // namespace velk

#endif  // VELK_FORMAT_SCRAMBLE_H_
