// Which contexts learn the current byte: the list of contexts a byte step
// touched, and a mark in each touched record.
#pragma once

#include <cstdint>

#include "model/context.h"

namespace kelm::inline internal {

// The mark sits in the record, which every user of it reads anyway.
inline bool touched_test(Run* run, ContextIndex index) { return context_at(run, index)->touched != 0; }
inline void touched_clear(Run* run, ContextIndex index) { context_at(run, index)->touched = 0; }

void touched_add(Run* run, ContextRecord* context);
// Learning the byte moves the start of every touched context: starts
// fetching the queue nodes that the moves relink. Reads only.
void touched_prefetch_moves(Run* run);
// Empties the list and clears the marks of the contexts on it: every mark set
// belongs to an entry of the list.
void touched_reset(Run* run);

}  // namespace kelm
