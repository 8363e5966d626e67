// Taking a record for a new context, which once the table is full evicts the
// context that gives it up, and fetching ahead what the next eviction reads.
#pragma once

#include <cstdint>

#include "model/context.h"

namespace kelm::inline internal {

// Gives up the oldest context: its touch mark, its pool slots, its trie node
// and its start. Returns its record, which keeps the rest of its bytes.
ContextRecord* eviction_evict_oldest(Run* run);
// A record for a new context: the next one never used or, once the table is
// full, the evicted oldest context's. Its links and statistics are cleared;
// the rest keeps the old values, which the model reads (last_symbol):
// context_record.h says which.
ContextRecord* eviction_take(Run* run);
// One step of fetching, ahead of time, what the next eviction reads: its
// queue node, the victim's record, its trie node, the edge and parent. The
// four are a chain of loads, one depending on the one before, and the step
// takes one link per byte coded, so each has had a byte's time to arrive.
// Reads only: what it fetches is a guess, and a wrong guess costs nothing
// but the fetch.
void eviction_prefetch_step(Run* run);
void eviction_prefetch_reset(Run* run);

}  // namespace kelm
