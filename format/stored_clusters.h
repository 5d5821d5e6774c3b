// The stored form of a file's clusters, read and written in one place: for
// each cluster in order its RecordsInCluster word, then each of its records
// without HitCount (StoredRecordSize bytes), back to back. Scrambled, every
// count word and every stored record is one block of the chained XOR of
// format/scramble.h, the key running from block to block in file order.
#ifndef VELK_FORMAT_STORED_CLUSTERS_H_
#define VELK_FORMAT_STORED_CLUSTERS_H_

#include <cstdint>

#include "format/header.h"

namespace velk {

// What a walk found wrong with a file's stored clusters.
struct StoredFault {
  enum Kind {
    kNone,
    kShortCount,      // the data ends before cluster's count word
    kTooManyRecords,  // cluster's count is above RecordsPerCluster
    kShortRecord,     // the data ends inside record `record` of cluster
    kWrongCluster,    // record `key` of cluster belongs in `belongs`
    kOutOfOrder,      // record `key` of cluster is not above the one before
  };
  Kind kind = kNone;
  uint32_t cluster = 0;
  uint32_t record = 0;
  uint32_t count = 0;  // kTooManyRecords: the count read
  uint64_t left = 0;   // kShort*: the bytes that were left
  uint32_t belongs = 0;
  uint64_t key = 0;
};

// One cluster as the reader restored it: `count` plain records of
// StoredRecordSize bytes each, back to back at `records`.
struct StoredCluster {
  uint32_t index = 0;
  uint32_t count = 0;
  uint8_t* records = nullptr;
  uint32_t size = 0;  // the bytes of its stored form, count word included
};

// Walks a file's stored clusters front to back. The caller hands it each
// cluster's bytes in turn (all of them in one piece, or all the file has
// left); the reader restores them in place when the file is scrambled and
// checks what the format requires of them.
class StoredClusterReader {
 public:
  // For a file with header `h`; `scrambled` under the key `key` (the first
  // word of the file's CheckSum).
  StoredClusterReader(const DatabaseHeader& h, bool scrambled, uint32_t key);

  // The cluster Next reads next; ClusterCount once all are read.
  uint32_t next() const { return next_; }
  bool done() const { return next_ == clusters_; }
  // The scrambler's key after the blocks read so far.
  uint32_t key() const { return key_; }

  // The bytes the next cluster's stored form takes, from its count word at
  // `count_word` (still as stored); a count above the capacity takes its
  // count word only, which is all Next needs to refuse it.
  uint32_t NextSize(const uint8_t* count_word) const;

  // Reads the next cluster from `size` bytes at `data`: all of its stored
  // form, or, when the file has less left, all the file has left. Restores
  // its count word and its records in place, and checks that the count is
  // within the capacity and that the records are complete. With
  // `forced_count`, that count is taken whatever the count word says (and
  // the key runs as if the word said it). True with *out, the reader moving
  // on; false with *fault, the reader staying. Cut short (kShortRecord), the
  // count word and the records before the cut are restored all the same,
  // and *out tells them.
  bool Next(uint8_t* data, uint64_t size, StoredCluster* out, StoredFault* fault,
            const uint32_t* forced_count = nullptr);

  // Checks that the keys of a cluster Next gave lie in that cluster and
  // above one another (a RecordID read as kRecordIDSize bytes: the header's
  // RecordIDSize must be 8). True, or false with *fault.
  bool CheckKeys(const StoredCluster& cluster, StoredFault* fault) const;

 private:
  const DatabaseHeader* header_;
  uint32_t stored_;
  uint32_t per_cluster_;
  uint32_t clusters_;
  bool scrambled_;
  uint32_t key_;
  uint32_t next_ = 0;
};

// Packs clusters into their stored form, scrambled under a running key when
// asked; the writer Save uses, and the inverse of StoredClusterReader.
class StoredClusterWriter {
 public:
  // For an image with header `h`; `scramble` under the key `key` (the first
  // word of the digest the file will carry, 0 without one).
  StoredClusterWriter(const DatabaseHeader& h, bool scramble, uint32_t key);

  // The bytes the stored form of a cluster of `count` records takes.
  uint32_t SizeOf(uint32_t count) const { return kClusterHeaderSize + count * stored_; }
  // Writes the stored form of `cluster`, holding `count` records RecordSize
  // apart, to `out` (SizeOf(count) bytes); returns the bytes written. The
  // cluster is only read.
  uint32_t Pack(const uint8_t* cluster, uint32_t count, uint8_t* out);
  uint32_t key() const { return key_; }

 private:
  uint32_t record_size_;
  uint32_t stored_;
  bool scramble_;
  uint32_t key_;
};

}  // namespace velk

#endif  // VELK_FORMAT_STORED_CLUSTERS_H_
