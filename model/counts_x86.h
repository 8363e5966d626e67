// The x86-64 paths of the count sums: SSE2 adds sixteen 8-bit counts with
// one sum of absolute differences. Every x86-64 processor has SSE2, so these
// are the build's own code there, not a choice made at run time; elsewhere
// KELM_COUNTS_X86 is left undefined and the callers sum in whole words only.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#define KELM_COUNTS_X86 1
#include <emmintrin.h>

namespace kelm::inline internal {

// The two 64-bit lanes of a sum of absolute differences, added: the sum of
// the sixteen bytes (or of many such blocks) it was taken over.
inline unsigned counts_x86_lane_sum(__m128i sums) {
  return unsigned(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}

// The sum of the counts of the whole blocks of sixteen below `rank`; *k is
// where they end.
inline unsigned counts_x86_below(const uint8_t* counts, int rank, int* k) {
  __m128i sums = _mm_setzero_si128();
  int at = 0;
  for (; at + 16 <= rank; at += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + at));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(block, _mm_setzero_si128()));
  }
  *k = at;
  return counts_x86_lane_sum(sums);
}

// Passes the whole blocks of sixteen ranks, below `last`, that end at or
// below `target`: returns the first rank not passed, with *cumulative raised
// by the counts passed.
inline int counts_x86_pass(const uint8_t* counts, int last, uint32_t target, uint16_t* cumulative) {
  int rank = 0;
  while (rank + 16 <= last) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + rank));
    __m128i sums = _mm_sad_epu8(block, _mm_setzero_si128());
    uint16_t next = uint16_t(*cumulative + counts_x86_lane_sum(sums));
    if (target < next) break;
    *cumulative = next;
    rank += 16;
  }
  return rank;
}

// Copies `groups` groups of eight counts into `kept` without the ones that
// bit j of drop[g] marks in group g (byte_mask[m] has byte j at 0xFF when
// bit j of m is set), and returns the sum of the counts left out.
inline unsigned counts_x86_drop(const uint8_t* counts, const uint64_t* byte_mask, const uint8_t* drop, int groups,
                                uint8_t* kept) {
  __m128i sums = _mm_setzero_si128();
  for (int g = 0; g < groups; g += 2) {
    __m128i mask = _mm_set_epi64x(int64_t(byte_mask[drop[g + 1]]), int64_t(byte_mask[drop[g]]));
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + 8 * g));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(block, mask), _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + 8 * g), _mm_andnot_si128(mask, block));
  }
  return counts_x86_lane_sum(sums);
}

}  // namespace kelm
#endif
