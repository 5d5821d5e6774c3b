// The search of a cluster's sorted records by their 8-byte key.
//
// A record's cluster is chosen by the top ClusterBits bits of its key, and
// keys are spread over their high bits, so within a cluster the keys are
// near-uniform over the range the cluster can hold: the key's place in that
// range tells, without a look at the records, about where its record lies.
// The search first looks at a window of records around that guess; when
// the key is outside it, a binary search of the few records just past the
// window's edge on its side, or, when it is not among them either, of the
// rest of that side, finds it. An object whose
// guesses mostly miss searches by binary search alone until they would hit
// again. Every way gives the place a binary search of the whole cluster
// gives.
#ifndef VELK_STORE_SEARCH_H_
#define VELK_STORE_SEARCH_H_

#include <cstddef>
#include <cstdint>

#include "format/header.h"

namespace velk {

// The benchmarks' baseline build of the module searches by binary search
// alone (VELK_BINARY_SEARCH_ONLY), so that the guess's gain and its cost on
// skewed keys are measured against the same module.
#ifdef VELK_BINARY_SEARCH_ONLY
inline constexpr bool kGuessedSearch = false;
#else
inline constexpr bool kGuessedSearch = true;
#endif

// Records the window around a guess holds: 16 records of 32 bytes span
// eight cache lines, which are fetched together.
inline constexpr size_t kSearchWindow = 16;

// Where the record of index i lies, from the first record: a shift for a
// power-of-two record size (the next probe's address is ready sooner), else
// a multiplication.
struct RecordOffset {
  size_t size;
  int shift;  // -1: multiply
  [[gnu::always_inline]] size_t operator()(size_t i) const {
    return shift >= 0 ? i << shift : i * size;
  }
};
// The test is spelled out: std::has_single_bit is a call into the
// compiler's runtime on processors without a population-count instruction.
inline RecordOffset RecordOffsetFor(size_t size) {
  if (size != 0 && (size & (size - 1)) == 0) return {size, __builtin_ctzll(size)};
  return {size, -1};
}

// The first index in [lo, hi] whose key is not below `key`, assuming it lies
// there (records sorted ascending by KeyOf, index hi standing for "past
// every one"). Reads only records lo .. hi - 1.
template <class Offset>
[[gnu::always_inline]] inline size_t BinaryLowerBound(const uint8_t* base, size_t lo, size_t hi,
                                                      uint64_t key, Offset offset) {
  size_t n = hi - lo;
  while (n > 0) {
    const size_t half = n / 2;
    // Both records the next probe may take start on their way while this
    // one is compared: the probes of one search are then not one cache miss
    // after another.
    __builtin_prefetch(base + offset(lo + half / 2));
    __builtin_prefetch(base + offset(lo + half + 1 + (n - half - 1) / 2));
    if (KeyOf(base + offset(lo + half)) < key) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

// Where an even spread would put the key among `count` records: the key's
// share of the cluster's range (the bits below the top `bits`, as a
// fraction of 2^64) times the count.
inline size_t GuessIndex(uint64_t key, uint32_t bits, size_t count) {
  const uint64_t share = key << (bits & 63);
  return static_cast<size_t>((static_cast<unsigned __int128>(share) * count) >> 64);
}

// The first record of the window around `guess` among `count` records
// (count > kSearchWindow).
inline size_t WindowAround(size_t guess, size_t count) {
  const size_t first = guess > kSearchWindow / 2 ? guess - kSearchWindow / 2 : 0;
  return first < count - kSearchWindow ? first : count - kSearchWindow;
}

template <class Offset>
[[gnu::always_inline]] inline void PrefetchWindow(const uint8_t* base, size_t first,
                                                  Offset offset) {
  for (size_t i = 0; i < kSearchWindow; i += 2) __builtin_prefetch(base + offset(first + i));
  __builtin_prefetch(base + offset(first + kSearchWindow - 1));
}

// What an object's searches learned of its clusters, to guess better: a
// running mean of their counts, and of how often the guess missed (on keys
// that crowd into part of a cluster's range it misses, and a binary search
// alone is quicker). Hints only: a wrong one costs time, never a result.
struct SearchHint {
  uint32_t counts;  // the mean count, times 8
  uint32_t misses;  // the share of guesses that missed, times 256
  size_t ExpectedCount() const { return counts / 8; }
  bool Guessing() const { return kGuessedSearch && misses < 128; }
};

// Starts the window the search will look at first on its way before the
// cluster's count is read, from the count the clusters searched before had:
// the two misses then overlap. Nothing is read.
template <class Offset>
[[gnu::always_inline]] inline void PrefetchGuess(const uint8_t* base, const SearchHint& hint,
                                                 size_t capacity, uint64_t key, uint32_t bits,
                                                 Offset offset) {
  const size_t expected = hint.ExpectedCount();
  if (hint.Guessing() && expected > kSearchWindow && expected <= capacity)
    PrefetchWindow(base, WindowAround(GuessIndex(key, bits, expected), expected), offset);
}

// The first index of the `count` records from `base` (sorted ascending by
// KeyOf, distinct) whose key is not below `key`: the key's index when it is
// there, else where it would go. `bits` is the image's ClusterBits: the key
// bits below them spread the cluster's keys. Reads only records 0 .. count - 1,
// whatever they hold; on records out of order the result is one of their
// indexes or count, not necessarily a binary search's. `hint` learns from
// the search.
template <class Offset>
[[gnu::always_inline]] inline size_t LowerBound(const uint8_t* base, size_t count, uint64_t key,
                                                uint32_t bits, Offset offset, SearchHint* hint) {
  hint->counts = hint->counts - hint->counts / 8 + static_cast<uint32_t>(count);
  if (count <= kSearchWindow) return BinaryLowerBound(base, 0, count, key, offset);
  const size_t first = WindowAround(GuessIndex(key, bits, count), count);
  const size_t last = first + kSearchWindow - 1;
  size_t at = 0;
  if (!hint->Guessing()) {
    at = BinaryLowerBound(base, 0, count, key, offset);
  } else {
    PrefetchWindow(base, first, offset);
    // Where a guess misses, the key mostly lies just outside the window:
    // the records up to kSearchWindow / 2 past either edge are looked at
    // next, the rest of the side only when the key is not among them.
    const size_t low = first > kSearchWindow / 2 ? first - kSearchWindow / 2 : 0;
    const size_t high = last + kSearchWindow / 2 < count ? last + kSearchWindow / 2 : count - 1;
    if (key <= KeyOf(base + offset(first))) {
      at = key > KeyOf(base + offset(low)) ? BinaryLowerBound(base, low + 1, first, key, offset)
                                           : BinaryLowerBound(base, 0, low, key, offset);
    } else if (key > KeyOf(base + offset(last))) {
      at = key <= KeyOf(base + offset(high)) ? BinaryLowerBound(base, last + 1, high, key, offset)
                                             : BinaryLowerBound(base, high + 1, count, key, offset);
    } else {
      // The answer lies in (first, last]: the records below the key counted
      // without a branch to mispredict.
      size_t below = 0;
      for (size_t i = first + 1; i < last; ++i) below += KeyOf(base + offset(i)) < key ? 1 : 0;
      at = first + 1 + below;
    }
  }
  // Whether the window held the answer, known also when it was not looked at.
  const bool missed = at <= first || at > last;
  hint->misses = hint->misses - hint->misses / 16 + (missed ? 16 : 0);
  return at;
}

}  // namespace velk

#endif  // VELK_STORE_SEARCH_H_
