// Doubly linked queues of 32-bit values with one stash slot: the history's
// per-chunk reference queues.
#pragma once

#include <cstdint>

constexpr int32_t REF_NONE = -2;

// Nodes are addressed by 32-bit indices into blocks kept for the run: twelve
// bytes a node instead of twenty-four.
using RefIndex = uint32_t;
constexpr RefIndex NO_REF = 0;  // index 0 is never handed out

struct RefNode {
  int32_t value;
  RefIndex next;  // toward the tail
  RefIndex prev;  // toward the head
};

static_assert(sizeof(RefNode) == 12, "queue nodes are three 32-bit words");

struct RefQueue {
  RefIndex tail;
  RefIndex head;
  int32_t stash;
};

// One array for the whole run, doubled when full: a node is found by one
// addition, which every queue step does several times.
extern RefNode* ref_nodes;

inline RefNode* ref_node(RefIndex index) { return ref_nodes + index; }

void refqueue_init(RefQueue* queue);
RefIndex refqueue_push(RefQueue* queue, int32_t value);
int32_t refqueue_pop(RefQueue* queue);
void refqueue_unlink(RefQueue* queue, RefIndex node);
// Unlinks the node and links it again at the tail of `to` (which may be the
// same queue): an unlink and a push of the same value, without giving the
// node back and taking one.
void refqueue_move_to_tail(RefQueue* from, RefQueue* to, RefIndex node);
int refqueue_stash_head(RefQueue* queue, int32_t value);
RefIndex refqueue_restore_head(RefQueue* queue);

// Nodes come from the array kept for the whole run, so that pushing a value
// on the per-byte path is a free-list pop, not a heap call.
void refnodes_reset();

// Starts fetching the nodes on either side of one, which unlinking it
// writes. Reads only the node itself.
inline void refqueue_prefetch_neighbours(RefIndex index) {
  const RefNode* node = ref_node(index);
  __builtin_prefetch(ref_node(node->next), 1);
  __builtin_prefetch(ref_node(node->prev), 1);
}
