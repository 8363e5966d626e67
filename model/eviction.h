// Which contexts learn the current byte (touch tracking), and taking a record
// for a new context, which once the table is full evicts the context that
// gives it up.
#pragma once

#include <cstdint>

#include "model/context.h"

namespace kelm {

// The mark sits in the record, which every user of it reads anyway.
inline bool touched_test(Run* run, ContextIndex index) { return context_at(run, index)->touched != 0; }
inline void touched_clear(Run* run, ContextIndex index) { context_at(run, index)->touched = 0; }

void touch_context(Run* run, ContextRecord* context);
// Learning the byte moves the start of every touched context: starts
// fetching the queue nodes that the moves relink. Reads only.
void touched_prefetch_moves(Run* run);
// Empties the list and clears the marks of the contexts on it: every mark set
// belongs to an entry of the list.
void touched_reset(Run* run);
ContextRecord* context_evict(Run* run);
// A record for a new context: the next one never used or, once the table is
// full, the evicted oldest context's. Its links and statistics are cleared;
// the rest keeps the old values, which the model reads (last_symbol).
ContextRecord* context_take(Run* run);
// One step of fetching, ahead of time, what the next eviction reads: its
// queue node, the victim's record, its trie node, the edge and parent. The
// four are a chain of loads, one depending on the one before, and the step
// takes one link per byte coded, so each has had a byte's time to arrive.
// Reads only: what it fetches is a guess, and a wrong guess costs nothing
// but the fetch.
void eviction_prefetch_step(Run* run);
void eviction_prefetch_reset(Run* run);

}  // namespace kelm
