#include "model/exclusion.h"

#include <array>
#include <bit>
#include <cstring>

#include "model/counts.h"
#include "model/symbol_set.h"

namespace kelm::inline internal {

void exclusion_gather(Run* run, ExclusionSet* excluded, const ContextRecord* context) {
  if (!excluded->in_use) memset(excluded->masks, 0, sizeof excluded->masks);
  excluded->in_use = true;
  if (set_is_small(context)) {
    for (int k = 0; k <= context->last_symbol; k++) {
      uint8_t symbol = context->inline_set[k];
      excluded->masks[symbol >> 3] = uint8_t(excluded->masks[symbol >> 3] | (1u << (symbol & 7)));
    }
    return;
  }
  const uint8_t* masks = set_masks(run, context);
  int place = 0;
  for (uint32_t groups = set_groups(context); groups != 0; groups &= groups - 1) {
    excluded->masks[std::countr_zero(groups)] |= masks[place++];
  }
}

// Byte k of BYTE_MASK[m] is 0xFF when bit k of m is set.
static constexpr std::array<uint64_t, 256> BYTE_MASK = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned m = 0; m < 256; m++) {
    for (unsigned k = 0; k < 8; k++) {
      if ((m >> k) & 1) table[m] |= uint64_t(0xFF) << (8 * k);
    }
  }
  return table;
}();

// A full set has its counts in symbol order, eight to a group: each group's
// excluded counts go at once, as one masked word.
static const uint8_t* exclusion_counts_full(Run* run, const uint8_t* counts, const ExclusionSet* excluded, uint16_t* total) {
  uint64_t any = 0;
  for (int w = 0; w < GROUPS; w += 8) {
    uint64_t word;
    memcpy(&word, excluded->masks + w, sizeof word);
    any |= word;
  }
  if (any == 0) return counts;
  unsigned removed = 0;
  int g = 0;
#if defined(KELM_COUNTS_X86)
  removed = counts_x86_drop(counts, BYTE_MASK.data(), excluded->masks, GROUPS, run->masked_counts);
  g = GROUPS;
#endif
  for (; g < GROUPS; g++) {
    uint64_t word;
    memcpy(&word, counts + 8 * g, sizeof word);
    uint64_t dropped = word & BYTE_MASK[excluded->masks[g]];
    removed += counts_sum8_word(dropped);
    word ^= dropped;
    memcpy(run->masked_counts + 8 * g, &word, sizeof word);
  }
  *total = uint16_t(*total - removed);
  return run->masked_counts;
}

// A small set's counts are one word in the record: the excluded ones go at
// once, as one masked word.
static const uint8_t* exclusion_counts_small(Run* run, const ContextRecord* context, const uint8_t* counts,
                                             const ExclusionSet* excluded, uint16_t* total) {
  unsigned hits = 0;
  for (int k = 0; k <= context->last_symbol; k++) {
    uint8_t symbol = context->inline_set[k];
    hits |= ((unsigned(excluded->masks[symbol >> 3]) >> (symbol & 7)) & 1u) << k;
  }
  if (hits == 0) return counts;
  uint32_t word;
  memcpy(&word, counts, sizeof word);
  uint32_t dropped = word & uint32_t(BYTE_MASK[hits]);
  *total = uint16_t(*total - counts_sum8_word(dropped));
  word ^= dropped;
  memcpy(run->masked_counts, &word, sizeof word);
  return run->masked_counts;
}

const uint8_t* exclusion_counts_masked(Run* run, const ContextRecord* context, const ExclusionSet* excluded, uint16_t* total) {
  const uint8_t* counts = set_counts(run, context);
  if (set_is_small(context)) return exclusion_counts_small(run, context, counts, excluded, total);
  if (set_is_full(context)) return exclusion_counts_full(run, counts, excluded, total);
  const uint8_t* masks = set_masks(run, context);
  uint32_t groups = set_groups(context);
  int hits = 0;
  int place = 0;
  for (uint32_t rest = groups; rest != 0; rest &= rest - 1) {
    hits += BIT_COUNT[masks[place++] & excluded->masks[std::countr_zero(rest)]];
  }
  // Most contexts after an escape share no symbol with the ones escaped
  // from: their own counts are then the masked counts.
  if (hits == 0) return counts;
  int symbols = context->last_symbol + 1;
  place = 0;
  int rank = 0;  // of the first symbol of the group
  if (2 * hits <= symbols) {
    memcpy(run->masked_counts, counts, size_t(symbols));
    for (; groups != 0; groups &= groups - 1) {
      unsigned present = masks[place++];
      for (unsigned hit = present & excluded->masks[std::countr_zero(groups)]; hit != 0; hit &= hit - 1) {
        int k = rank + BIT_COUNT[present & ((hit & -hit) - 1)];
        *total = uint16_t(*total - run->masked_counts[k]);
        run->masked_counts[k] = 0;
      }
      rank += BIT_COUNT[present];
    }
    return run->masked_counts;
  }
  // Most symbols excluded (a long context escaped from, then a short one):
  // the few that stay are copied into a cleared array instead. The total
  // loses exactly the counts left out, as if each had been taken off.
  memset(run->masked_counts, 0, size_t(symbols));
  unsigned kept_sum = 0;
  for (; groups != 0; groups &= groups - 1) {
    unsigned present = masks[place++];
    for (unsigned keep = present & ~unsigned(excluded->masks[std::countr_zero(groups)]); keep != 0; keep &= keep - 1) {
      int k = rank + BIT_COUNT[present & ((keep & -keep) - 1)];
      run->masked_counts[k] = counts[k];
      kept_sum += counts[k];
    }
    rank += BIT_COUNT[present];
  }
  unsigned all_sum = counts_below(counts, symbols);
  *total = uint16_t(*total - (all_sum - kept_sum));
  return run->masked_counts;
}

}  // namespace kelm
