// Exclusion: the symbols of the contexts a byte step has escaped from, which
// the contexts tried after them code as if absent, and a context's counts
// with those symbols at zero.
#pragma once

#include <cstdint>

#include "model/context.h"

struct ExclusionSet {
  uint8_t masks[GROUPS];  // bit j of byte g: symbol 8g + j excluded
  bool in_use;            // false: masks are stale and nothing is excluded
};

// Adds the symbols of a context escaped from.
void exclusion_gather(Run* run, ExclusionSet* excluded, const ContextRecord* context);
// The context's counts by rank with the excluded symbols at 0, and in *total
// their sum: its own array when nothing of it is excluded, else the run's
// masked_counts.
const uint8_t* exclusion_counts(Run* run, const ContextRecord* context, const ExclusionSet* excluded, uint16_t* total);
