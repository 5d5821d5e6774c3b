/*
 * Converts clusters between their stored form and plain records, one cluster per call. The reader
 * decodes in place in the caller's buffer; the writer packs from an image into a separate one.
 * Both carry a running key from block to block, so scrambled clusters must be passed in file
 * order. A caller can size its next read with NextSize, decode with Next, and then hand the result
 * to CheckKeys, which needs plain records.
 */
#include "format/stored_clusters.h"

#include <cstring>

#include "format/layout.h"
#include "format/scramble.h"

namespace velk {
// Keeps the header's address for CheckKeys, so the header must outlive the reader.
StoredClusterReader::StoredClusterReader(const DatabaseHeader& h, bool scrambled, uint32_t key)
    : header_(&h),
      stored_(StoredRecordSize(h.RecordSize)),
      per_cluster_(h.RecordsPerCluster),
      clusters_(h.ClusterCount),
      scrambled_(scrambled),
      key_(key) {}

// Peeks at the count without advancing the key. A count above capacity yields just the count
// word's size, enough for Next to report it. With 20 stored bytes per record, a count of 3 gives
// 64.
uint32_t StoredClusterReader::NextSize(const uint8_t* count_word) const {
  uint32_t count = Load32(count_word);
  if (scrambled_) count ^= key_;
  if (count > per_cluster_) return kClusterHeaderSize;
  return kClusterHeaderSize + count * stored_;
}

// On a cut cluster this returns false but still fills *out with the whole records before the cut;
// the earlier failures leave *out alone.
bool StoredClusterReader::Next(uint8_t* data, uint64_t size, StoredCluster* out, StoredFault* fault,
                               const uint32_t* forced_count) {
  *fault = StoredFault{};
  fault->cluster = next_;
  if (size < kClusterHeaderSize) {
    fault->kind = StoredFault::kShortCount;
    fault->left = size;
    return false;
  }
  uint32_t key = key_;
  uint32_t count = 0;
  // A forced count stands in for the stored word, which is neither read nor rewritten, and the key
  // advances by the forced value.
  if (forced_count != nullptr) {
    count = *forced_count;
    if (scrambled_) key = NextScrambleKey(key, forced_count, kClusterHeaderSize);
  } else {
    count = Load32(data);
    if (scrambled_) {
      count ^= key;
      key = NextScrambleKey(key, &count, kClusterHeaderSize);
    }
  }
  if (count > per_cluster_) {
    fault->kind = StoredFault::kTooManyRecords;
    fault->count = count;
    return false;
  }
  // The records the data holds whole: all of them, or those before the cut.
  const uint64_t left = size - kClusterHeaderSize;
  // With 20-byte records, a count of 3 and 54 bytes, 50 remain of the 60 needed: 2 records are
  // whole and 10 bytes are left over.
  const bool cut = left < uint64_t{count} * stored_;
  const uint32_t whole = cut ? static_cast<uint32_t>(left / stored_) : count;
  // The count word is a block of its own: restored as it was read.
  if (scrambled_ && forced_count == nullptr) Store32(data, count);
  uint8_t* records = data + kClusterHeaderSize;
  if (scrambled_) key = UnscrambleRecordsInPlace(records, whole, stored_, key);
  out->index = next_;
  out->count = whole;
  // Points into the caller's buffer; nothing is copied.
  out->records = records;
  out->size = kClusterHeaderSize + whole * stored_;
  if (cut) {
    fault->kind = StoredFault::kShortRecord;
    fault->record = whole;
    fault->left = left % stored_;
    return false;
  }
  // Key and index move on together, and not before the cluster has proved complete.
  key_ = key;
  ++next_;
  return true;
}

// Keys must rise strictly, so a duplicate counts as out of order. The fault is filled in before
// the tests and cleared once they have passed.
bool StoredClusterReader::CheckKeys(const StoredCluster& cluster, StoredFault* fault) const {
  *fault = StoredFault{};
  fault->cluster = cluster.index;
  const uint8_t* record = cluster.records;
  uint64_t previous = 0;
  for (uint32_t j = 0; j < cluster.count; ++j, record += stored_) {
    const uint64_t key = KeyOf(record);
    const uint32_t belongs = ClusterIndexOf(header_, key);
    fault->record = j;
    fault->key = key;
    if (belongs != cluster.index) {
      fault->kind = StoredFault::kWrongCluster;
      fault->belongs = belongs;
      return false;
    }
    // The j > 0 test lets a first key of 0 through.
    if (j > 0 && key <= previous) {
      fault->kind = StoredFault::kOutOfOrder;
      return false;
    }
    previous = key;
  }
  *fault = StoredFault{};
  return true;
}

StoredClusterWriter::StoredClusterWriter(const DatabaseHeader& h, bool scramble, uint32_t key)
    : record_size_(h.RecordSize),
      stored_(StoredRecordSize(h.RecordSize)),
      scramble_(scramble),
      key_(key) {}

// The count is taken as given: `out` must have room for SizeOf(count) bytes.
uint32_t StoredClusterWriter::Pack(const uint8_t* cluster, uint32_t count, uint8_t* out) {
  const uint8_t* records = cluster + kClusterHeaderSize;
  if (scramble_) {
    // The count goes through the key chain before the records, the order in which Next undoes it.
    key_ = ScrambleInto(out, reinterpret_cast<const uint8_t*>(&count), kClusterHeaderSize, key_);
    key_ =
        ScrambleRecordsInto(out + kClusterHeaderSize, records, count, record_size_, stored_, key_);
    return SizeOf(count);
  }
  Store32(out, count);
  uint8_t* to = out + kClusterHeaderSize;
  // Each record but the last is copied whole, its HitCount overwritten by
  // the next one, a word at a time: records are a few words, and a call
  // per record would cost more than its bytes.
  for (uint32_t j = 0; j + 1 < count; ++j, to += stored_, records += record_size_)
    CopyRecordBytes(to, records, record_size_);
  // A whole copy here would write 4 bytes past the packed size.
  if (count != 0) std::memcpy(to, records, stored_);
  return SizeOf(count);
}

}  // namespace velk
