// Doubly linked queues of 32-bit values with one stash slot: the history's
// per-chunk reference queues, in the order their contexts are evicted.
#pragma once

#include <cstdint>

#include "model/fetch_ahead.h"
#include "model/state.h"

namespace kelm::inline internal {

constexpr int32_t REF_NONE = -2;

constexpr RefIndex NO_REF = 0;  // index 0 is never handed out

inline RefNode* ref_node(Run* run, RefIndex index) { return run->ref_nodes + index; }

void refqueue_init(RefQueue* queue);
RefIndex refqueue_push(Run* run, RefQueue* queue, int32_t value);
int32_t refqueue_pop(Run* run, RefQueue* queue);
// Unlinks the node and links it again at the tail of `to` (which may be the
// same queue), keeping its node.
void refqueue_move_to_tail(Run* run, RefQueue* from, RefQueue* to, RefIndex node);

// Stash and restore. Eviction takes the value at the head of a queue, and
// making a context takes a record, which may evict once. A lookup made on
// behalf of a context (its suffix) must not evict that very context, whose
// record it is about to write. So, for the time of the lookup, the context's
// value leaves the head of its queue, if it stands there, for the queue's
// one stash slot; afterwards it goes back to the head in a node taken anew,
// first in line as before. Where the value is not at the head, nothing is
// stashed and the call says so: one eviction takes only a head.
bool refqueue_stash_head(Run* run, RefQueue* queue, int32_t value);
// Puts the stashed value back at the head of its queue: its new node.
RefIndex refqueue_restore_head(Run* run, RefQueue* queue);

// Nodes come from the array kept for the whole run, so that pushing a value
// on the per-byte path is a free-list pop, not a heap call.
void refnodes_reset(Run* run);
// Hands out nodes from the first again, keeping the array: for a new model.
void refnodes_clear(Run* run);

// Starts fetching the nodes on either side of one, which unlinking it
// writes. Reads only the node itself.
inline void refqueue_prefetch_neighbours(Run* run, RefIndex index) {
  const RefNode* node = ref_node(run, index);
  fetch_line_for_write(ref_node(run, node->next));
  fetch_line_for_write(ref_node(run, node->prev));
}

}  // namespace kelm
