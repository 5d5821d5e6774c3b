#include "format/survey.h"

#include <algorithm>

#include "format/layout.h"

namespace velk {

SurveyResult SurveyStoredClusters(const DatabaseHeader& h, const uint8_t* data, uint32_t size,
                                  bool scrambled, uint32_t key) {
  SurveyResult r;
  const uint32_t stored = StoredRecordSize(h.RecordSize);
  // The key is read from every record: a record too short to hold one (a
  // header of another RecordIDSize) ends the data as a cut-short one would.
  const uint32_t readable = std::max(stored, kRecordIDSize);
  uint32_t pos = 0;
  for (uint32_t i = 0; i < h.ClusterCount; ++i) {
    r.cluster = i;
    if (size - pos < kClusterHeaderSize) {
      r.kind = SurveyResult::kShortCount;
      r.left = size - pos;
      return r;
    }
    uint32_t count = Load32(data + pos);
    if (scrambled) {
      count ^= key;
      key = (key + count) ^ count;
    }
    pos += kClusterHeaderSize;
    if (count > h.RecordsPerCluster) {
      r.kind = SurveyResult::kTooManyRecords;
      r.count = count;
      return r;
    }
    uint64_t previous = 0;
    for (uint32_t j = 0; j < count; ++j) {
      r.record = j;
      if (size - pos < readable) {
        r.kind = SurveyResult::kShortRecord;
        r.left = size - pos;
        return r;
      }
      // The key is the record's first two words; unscrambled, each word
      // takes the chain of the words before it in the block.
      uint32_t low = Load32(data + pos);
      uint32_t high = Load32(data + pos + 4);
      if (scrambled) {
        const uint32_t chain = (key + low) ^ low;
        low ^= key;
        high ^= chain;
        key = (key + low) ^ low;
      }
      r.key = (static_cast<uint64_t>(high) << 32) | low;
      if (ClusterIndexOf(&h, r.key) != i) {
        r.kind = SurveyResult::kWrongCluster;
        r.belongs = ClusterIndexOf(&h, r.key);
        return r;
      }
      if (j > 0 && r.key <= previous) {
        r.kind = SurveyResult::kOutOfOrder;
        return r;
      }
      previous = r.key;
      pos += stored;
    }
  }
  r.stored_total = pos;
  return r;
}

}  // namespace velk
