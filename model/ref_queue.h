// Doubly linked queues of 32-bit values with one stash slot: the history's
// per-chunk reference queues and the touched-context queue.
#pragma once

#include <cstdint>

constexpr int32_t REF_NONE = -2;

struct RefNode {
  int32_t value;
  RefNode* next;  // toward the tail
  RefNode* prev;  // toward the head
};

struct RefQueue {
  RefNode* tail;
  RefNode* head;
  int32_t stash;
};

void refqueue_init(RefQueue* queue);
RefNode* refqueue_push(RefQueue* queue, int32_t value);
int32_t refqueue_pop(RefQueue* queue);
void refqueue_unlink(RefQueue* queue, RefNode* node);
int refqueue_stash_head(RefQueue* queue, int32_t value);
RefNode* refqueue_restore_head(RefQueue* queue);

// Nodes come from blocks kept for the whole run, so that pushing a value on
// the per-byte path is a free-list pop, not a heap call.
void refnodes_reset();
