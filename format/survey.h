// The survey of a file's cluster data: every count within the capacity,
// every record complete, in its cluster and above the one before. Nothing is
// placed in an image before its file has passed, so that no file can put a
// record where a lookup would not find it, or make the unpacking run past
// the image.
#ifndef VELK_FORMAT_SURVEY_H_
#define VELK_FORMAT_SURVEY_H_

#include <cstdint>

#include "format/header.h"

namespace velk {

struct SurveyResult {
  enum Kind {
    kSound,
    kShortCount,      // the data ends before cluster's count word
    kTooManyRecords,  // cluster's count is above RecordsPerCluster
    kShortRecord,     // the data ends inside record `record` of cluster
    kWrongCluster,    // record `key` of cluster belongs in `belongs`
    kOutOfOrder,      // record `key` of cluster is not above the one before
  };
  Kind kind = kSound;
  uint32_t cluster = 0;
  uint32_t record = 0;
  uint32_t count = 0;  // kTooManyRecords: the count read
  uint32_t left = 0;   // kShort*: the bytes that were left
  uint32_t belongs = 0;
  uint64_t key = 0;
  uint32_t stored_total = 0;  // kSound: the bytes the clusters take
};

// Walks `size` bytes of cluster data (what follows the header in a file) for
// the geometry of `h`, without changing a byte; `scrambled` with the
// scrambler's starting key `key`. What follows the last cluster is not
// looked at. Keys are read as kRecordIDSize bytes: where the stored record
// is shorter, each record is taken for cut short.
SurveyResult SurveyStoredClusters(const DatabaseHeader& h, const uint8_t* data, uint32_t size,
                                  bool scrambled, uint32_t key);

}  // namespace velk

#endif  // VELK_FORMAT_SURVEY_H_
