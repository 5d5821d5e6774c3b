/*
 * Feeds SurveyStoredClusters a single record that ends exactly where the data ends, plain and
 * scrambled. Each case builds a header, lays out a count word and a record to match it, scrambles
 * them if asked and compares the verdict.
 */
#include "format/survey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "format/layout.h"
#include "format/scramble.h"

namespace velk {
namespace {

// One cluster holding one record, the data sized to the byte so that a read
// past it is caught (under AddressSanitizer).
std::vector<uint8_t> OneRecord(uint32_t stored, uint64_t key) {
  std::vector<uint8_t> data(kClusterHeaderSize + stored, 0);
  Store32(data.data(), 1);
  uint8_t id[8];
  StoreKey(id, key);
  // A stored record may be shorter than the 8-byte key; copying no more than it holds keeps the
  // write inside the buffer.
  std::memcpy(data.data() + kClusterHeaderSize, id, std::min<uint32_t>(stored, 8));
  return data;
}

TEST(SurveyTest, ARecordEndingTheDataIsReadNoFurther) {
  struct Case {
    const char* what;
    uint32_t id_size, data_size;
    bool scrambled;
    SurveyResult::Kind kind;
  } cases[] = {
      {"an 8-byte key and no data", 8, 0, false, SurveyResult::kSound},
      {"an 8-byte key, scrambled", 8, 0, true, SurveyResult::kSound},
      // A header of another RecordIDSize: its records cannot hold the key.
      {"no key and no data", 0, 0, false, SurveyResult::kShortRecord},
      {"no key and no data, scrambled", 0, 0, true, SurveyResult::kShortRecord},
      {"a 2-byte key and 1 byte of data", 2, 1, false, SurveyResult::kShortRecord},
  };
  for (const Case& c : cases) {
    DatabaseHeader h;
    // A request of 0 bytes still gives one cluster, so any key belongs in cluster 0 and the survey
    // cannot fail on placement.
    ASSERT_TRUE(MakeFreshHeader(&h, 4096, 1, c.id_size, c.data_size, 0)) << c.what;
    ASSERT_EQ(h.ClusterCount, 1u);
    const uint32_t stored = StoredRecordSize(h.RecordSize);
    std::vector<uint8_t> data = OneRecord(stored, 5);
    const uint32_t key = 0x9E3779B9u;
    if (c.scrambled) {
      // The count word and the record are separate blocks. The record must start from the key
      // returned for the count, which is the order in which the survey undoes them.
      const uint32_t next = ScrambleInto(data.data(), data.data(), kClusterHeaderSize, key);
      ScrambleInto(data.data() + kClusterHeaderSize, data.data() + kClusterHeaderSize, stored,
                   next);
    }
    const SurveyResult r =
        SurveyStoredClusters(h, data.data(), static_cast<uint32_t>(data.size()), c.scrambled, key);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    // A record found too short is refused before its key is read, so key and total are compared
    // only for sound data.
    if (c.kind == SurveyResult::kSound) {
      EXPECT_EQ(r.key, 5u) << c.what;
      EXPECT_EQ(r.stored_total, data.size()) << c.what;
    }
  }
}

}  // namespace
}  // namespace velk
