// The file scrambler: a chained XOR over the 32-bit words of each block of a
// database file's cluster data, with a running key in the object's
// ScrambleKey that advances after every block by its first plain word.
//
// A block is a cluster's RecordsInCluster word or one stored record; Save
// and Load walk them in the same order, so the key evolves alike on both
// sides. Only whole words are transformed: the last size % 4 bytes of a
// block stay plain.
#ifndef VELK_PERSIST_SCRAMBLER_H_
#define VELK_PERSIST_SCRAMBLER_H_

#include <cstdint>

#include "tavrin/abi.h"

namespace velk {

// ScrambleKey := (ScrambleKey + w) XOR w, w being the block's first word
// (0 for a block shorter than 4 bytes).
void AdvanceScrambleKey(hOBJECT obj, const void* block, uint32_t size);

// Scrambles or restores a block in place, starting the chain at
// ScrambleKey; the key itself is not changed.
void ScrambleBlock(hOBJECT obj, void* block, uint32_t size);
void UnscrambleBlock(hOBJECT obj, void* block, uint32_t size);

// Copies `size` bytes, scrambles the copy and advances the key from the
// plain source; *out_size (when given) := size. 1, or 0 after a fault, which
// is traced and closes the object's region.
uint32_t CopyScrambled(hOBJECT obj, void* destination, const void* source, uint32_t size,
                       uint32_t* out_size);

// Writes the buffer to the file in scrambled form and leaves it plain again,
// whatever the write did; advances the key. The write's result (nonzero on
// success), or 0 after a fault, which is traced and closes the object's
// region. `overlapped` is not used.
uint32_t WriteScrambled(hOBJECT obj, int fd, void* buffer, uint32_t size, uint32_t* written,
                        void* overlapped);

// Restores a block just read and advances the key from it. 1, or 0 after a
// fault (the region stays).
uint32_t UnscrambleAfterRead(hOBJECT obj, void* buffer, uint32_t size);

// What Save writes of a cluster, in one pass: copies its count word and then
// the first `stored` bytes of each of its first `count` records (RecordSize
// `record_size` apart) to `destination` back to back, each a block scrambled
// as CopyScrambled does, the key advancing block by block. 1, or 0 after a
// fault, which is traced and closes the object's region.
uint32_t CopyClusterScrambled(hOBJECT obj, void* destination, const void* cluster, uint32_t count,
                              uint32_t record_size, uint32_t stored);

// Restores `count` blocks of `size` bytes each that lie back to back, as
// that many UnscrambleAfterRead calls would. 1, or 0 after a fault (the
// region stays).
uint32_t UnscrambleBlocksAfterRead(hOBJECT obj, void* buffer, uint32_t count, uint32_t size);

}  // namespace velk

#endif  // VELK_PERSIST_SCRAMBLER_H_
