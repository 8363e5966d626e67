// Sums of the 8-bit counts of a context, in whole words and vector blocks
// instead of one count at a time: what both byte walks read the interval of
// a rank from. The encoder sums the counts below its rank, the decoder
// searches for the rank whose interval holds its target; both see the same
// sums, so they meet the same ranks.
#pragma once

#include <cstdint>
#include <cstring>

#include "model/counts_x86.h"

namespace kelm::inline internal {

// The sum of eight counts, two at a time in 16-bit lanes: at most 8 * 255.
inline uint16_t counts_sum8_word(uint64_t word) {
  word = (word & 0x00FF00FF00FF00FFull) + ((word >> 8) & 0x00FF00FF00FF00FFull);
  return uint16_t((word * 0x0001000100010001ull) >> 48);
}

inline uint16_t counts_sum8(const uint8_t* counts) {
  uint64_t word;
  memcpy(&word, counts, sizeof word);
  return counts_sum8_word(word);
}

// Counts of the ranks below `rank`, sixteen at a time where the vector unit
// is there (always on x86-64: counts_x86.h), and the last few as one masked word. Every
// count array can be read in whole words of eight from its start: one held
// in a record is followed by the record's mask bytes, a pool slot holds a
// power of two of at least eight, and the others are 256 bytes long.
inline uint16_t counts_below(const uint8_t* counts, int rank) {
  uint16_t below = 0;
  int k = 0;
#if defined(KELM_COUNTS_X86)
  below = uint16_t(counts_x86_below(counts, rank, &k));
#endif
  for (; k + 8 <= rank; k += 8) below = uint16_t(below + counts_sum8(counts + k));
  if (k < rank) {
    uint64_t word;
    memcpy(&word, counts + k, sizeof word);
    below = uint16_t(below + counts_sum8_word(word & ((uint64_t(1) << (8 * (rank - k))) - 1)));
  }
  return below;
}

// The rank whose interval holds `target`, a count below the total of the
// ranks 0 to `last`, and in *high the end of that interval: the sum of the
// counts up to and including the rank. Whole runs of sixteen, then eight,
// ranks that end at or below the target are passed at once: the target
// cannot lie in them.
inline int counts_find(const uint8_t* counts, int last, uint32_t target, uint16_t* high) {
  uint16_t cumulative = 0;
  int rank = 0;
#if defined(KELM_COUNTS_X86)
  rank = counts_x86_pass(counts, last, target, &cumulative);
#endif
  while (rank + 8 <= last) {
    uint16_t next = uint16_t(cumulative + counts_sum8(counts + rank));
    if (target < next) break;
    cumulative = next;
    rank += 8;
  }
  for (; rank < last; rank++) {
    cumulative = uint16_t(cumulative + counts[rank]);
    if (target < cumulative) break;
  }
  if (rank == last) cumulative = uint16_t(cumulative + counts[rank]);
  *high = cumulative;
  return rank;
}

}  // namespace kelm
