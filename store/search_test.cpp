#include "store/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace velk {
namespace {

// A cluster's records of `size` bytes, keyed by `keys` (sorted, distinct);
// the bytes after each key hold noise.
std::vector<uint8_t> Records(const std::vector<uint64_t>& keys, size_t size, std::mt19937_64& rng) {
  std::vector<uint8_t> bytes(keys.size() * size + 8);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < keys.size(); ++i) StoreKey(bytes.data() + i * size, keys[i]);
  return bytes;
}

// Key generators: `count` distinct keys of the cluster whose top `bits`
// bits are `prefix` (some kinds reach outside it, as a damaged or foreign
// image may). `low` is the mask of the bits below the prefix.
struct Kind {
  const char* what;
  std::function<uint64_t(std::mt19937_64&, uint64_t prefix, uint64_t low, size_t i, size_t count)>
      key;
};

const Kind kKinds[] = {
    {"uniform",
     [](std::mt19937_64& r, uint64_t p, uint64_t low, size_t, size_t) { return p | (r() & low); }},
    // A few tight clumps at random places of the range.
    {"clustered",
     [](std::mt19937_64& r, uint64_t p, uint64_t low, size_t i, size_t) {
       static const uint64_t centres[] = {0x1234567890ABCDEFull, 0x9ABCDEF012345678ull,
                                          0xF0F0F0F0F0F0F0F0ull};
       return p | ((centres[i % 3] + (r() & 0xFFFF)) & low);
     }},
    // Many keys sharing their next 20 bits, a few spread over the range.
    {"skewed",
     [](std::mt19937_64& r, uint64_t p, uint64_t low, size_t i, size_t) {
       const uint64_t shared = 0x5A5A5ull << 44;
       return p | ((i % 8 == 0 ? r() : shared | (r() >> 20)) & low);
     }},
    // Every key at the bottom of the range but the last few at its top: the
    // guess lands far from every record.
    {"bottom and top",
     [](std::mt19937_64& r, uint64_t p, uint64_t low, size_t i, size_t count) {
       return i + 3 >= count ? p | (low - (r() & 0xFF)) : p | (r() & 0xFFFFF);
     }},
    // Keys doubling their distance: a spread no interpolation follows.
    {"geometric", [](std::mt19937_64& r, uint64_t p, uint64_t low, size_t i,
                     size_t) { return p | (((uint64_t{1} << (i % 64)) + (r() & 7)) & low); }},
    // Consecutive keys, in the middle of the range.
    {"consecutive", [](std::mt19937_64&, uint64_t p, uint64_t low, size_t i,
                       size_t) { return p | (((low >> 1) + i) & low); }},
    // Keys outside the cluster's range (a foreign image): only the guess is
    // wrong, never the answer.
    {"any key", [](std::mt19937_64& r, uint64_t, uint64_t, size_t, size_t) { return r(); }},
};

// Every probe key, through the guess, through the binary search alone, and
// as a series of searches that learns (`learning` is kept from cluster to
// cluster, as an object's is).
template <class Offset>
void CheckEveryProbe(const std::vector<uint64_t>& keys, const std::vector<uint8_t>& bytes,
                     uint32_t bits, uint64_t prefix, uint64_t low, Offset offset,
                     std::mt19937_64& rng, SearchHint* learning) {
  std::vector<uint64_t> probes = {0, ~0ull, prefix, prefix | low};
  for (uint64_t k : keys) probes.insert(probes.end(), {k, k - 1, k + 1});
  for (int i = 0; i < 64; ++i) probes.push_back(prefix | (rng() & low));
  for (uint64_t key : probes) {
    const size_t expected =
        static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
    SearchHint guessing = {0, 0};
    SearchHint binary = {0, 255};
    ASSERT_TRUE(guessing.Guessing());
    ASSERT_FALSE(binary.Guessing());
    for (SearchHint* hint : {&guessing, &binary, learning})
      ASSERT_EQ(LowerBound(bytes.data(), keys.size(), key, bits, offset, hint), expected)
          << std::hex << "key " << key << " bits " << std::dec << bits;
    ASSERT_EQ(BinaryLowerBound(bytes.data(), 0, keys.size(), key, offset), expected);
  }
}

TEST(SearchTest, TheGuessedSearchFindsWhatTheBinarySearchFindsOnEveryKind) {
  std::mt19937_64 rng(20270102);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.what);
    SearchHint learning = {};
    for (int round = 0; round < 300; ++round) {
      const uint32_t bits = round % 4 == 0 ? 0 : static_cast<uint32_t>(rng() % 32);
      const uint64_t low = bits == 0 ? ~0ull : ~0ull >> bits;
      const uint64_t prefix = bits == 0 ? 0 : (rng() << (64 - bits));
      // Sizes around the window and up to a full cluster of 32-byte records.
      const size_t wanted = round < 20 ? static_cast<size_t>(round) : 1 + rng() % 127;
      std::set<uint64_t> distinct;
      for (size_t i = 0; distinct.size() < wanted && i < 16 * wanted; ++i)
        distinct.insert(kind.key(rng, prefix, low, i, wanted));
      const std::vector<uint64_t> keys(distinct.begin(), distinct.end());
      for (const size_t size : {32, 24, 40}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> bytes = Records(keys, size, rng);
        const RecordOffset offset = RecordOffsetFor(size);
        ASSERT_EQ(offset(3), 3 * size);
        CheckEveryProbe(keys, bytes, bits, prefix, low, offset, rng, &learning);
      }
    }
  }
}

// Keys that crowd into part of their cluster's range make the guess miss:
// the searches turn to binary search alone, and back once it would hit.
TEST(SearchTest, MissedGuessesTurnTheSearchToBinarySearchAndBack) {
  std::mt19937_64 rng(11);
  auto cluster = [&](bool crowded) {
    std::set<uint64_t> distinct;
    while (distinct.size() < 120)
      distinct.insert(crowded ? (uint64_t{0x5A5A5} << 44) | (rng() >> 20) : rng());
    return std::vector<uint64_t>(distinct.begin(), distinct.end());
  };
  SearchHint hint = {};
  for (const bool crowded : {true, false}) {
    const std::vector<uint64_t> keys = cluster(crowded);
    const std::vector<uint8_t> bytes = Records(keys, 32, rng);
    for (int i = 0; i < 200; ++i) {
      const uint64_t key = keys[rng() % keys.size()];
      const size_t expected =
          static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
      ASSERT_EQ(LowerBound(bytes.data(), keys.size(), key, 0, RecordOffsetFor(32), &hint),
                expected);
    }
    EXPECT_EQ(hint.Guessing(), !crowded) << crowded;
    EXPECT_EQ(hint.ExpectedCount(), keys.size());
  }
}

// Records out of order come only from a damaged image: whatever the search
// answers, it stays among the records.
TEST(SearchTest, RecordsOutOfOrderAreNeverReadPastTheirEnd) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t count = 1 + rng() % 127;
    std::vector<uint64_t> keys(count);
    for (uint64_t& k : keys) k = rng();
    // Exactly the records: a read past them is a heap overflow.
    std::vector<uint8_t> bytes(count * 32);
    for (size_t i = 0; i < count; ++i) StoreKey(bytes.data() + i * 32, keys[i]);
    SearchHint hint = {};
    for (int probe = 0; probe < 20; ++probe)
      EXPECT_LE(LowerBound(bytes.data(), count, rng(), static_cast<uint32_t>(rng() % 32),
                           RecordOffsetFor(32), &hint),
                count);
  }
}

}  // namespace
}  // namespace velk
