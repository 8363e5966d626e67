// Exclusion: the symbols of the contexts a byte step has escaped from, which
// the contexts tried after them code as if absent, and a context's counts
// with those symbols at zero.
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/symbol_set.h"

namespace kelm::inline internal {

struct ExclusionSet {
  uint8_t masks[GROUPS];  // bit j of byte g: symbol 8g + j excluded
  bool in_use;            // false: masks are stale and nothing is excluded
};

// Adds the symbols of a context escaped from.
void exclusion_gather(Run* run, ExclusionSet* excluded, const ContextRecord* context);
// The context's counts by rank with the excluded symbols at 0, and in *total
// their sum: its own array when nothing of it is excluded, else the run's
// masked_counts. Most contexts coded come first in their byte, with nothing
// excluded: that case is decided here, without a call.
const uint8_t* exclusion_counts_masked(Run* run, const ContextRecord* context, const ExclusionSet* excluded, uint16_t* total);
inline const uint8_t* exclusion_counts(Run* run, const ContextRecord* context, const ExclusionSet* excluded, uint16_t* total) {
  *total = context->total;
  if (!excluded->in_use) return set_counts(run, context);
  return exclusion_counts_masked(run, context, excluded, total);
}

}  // namespace kelm
