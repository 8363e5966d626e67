#include "model/eviction.h"

#include <cassert>

#include "model/context_tree.h"
#include "model/history.h"
#include "model/pool.h"
#include "model/symbol_set.h"

TouchedQueue touched_queue;

void touch_context(ContextRecord* context) {
  ContextIndex index = context_index_of(context);
  assert(touched_queue.count < TOUCHED_LIMIT);
  touched_queue.entries[touched_queue.count++] = index;
  context->touched = 1;
  // Learning the byte moves its start: its queue node is read then.
  if (context->order != 0) __builtin_prefetch(ref_node(context->ref));
}

void touched_prefetch_moves() {
  for (int32_t i = 0; i < touched_queue.count; i++) {
    const ContextRecord* context = context_at(touched_queue.entries[i]);
    if (context->order != 0) refqueue_prefetch_neighbours(context->ref);
  }
}

void touched_reset() {
  for (int32_t i = 0; i < touched_queue.count; i++) touched_clear(touched_queue.entries[i]);
  touched_queue.count = 0;
}

namespace {

struct EvictionLookahead {
  int stage;
  RefIndex node;
  ContextIndex victim;
};

EvictionLookahead ahead;

}  // namespace

void eviction_prefetch_reset() { ahead = EvictionLookahead{}; }

void eviction_prefetch_step() {
  switch (ahead.stage) {
    case 0:
      ahead.node = history_next_victim_node();
      if (ahead.node == NO_REF) return;
      __builtin_prefetch(ref_node(ahead.node));
      ahead.stage = 1;
      return;
    case 1: {
      ContextIndex victim = ref_node(ahead.node)->value;
      if (history_next_victim_node() != ahead.node || victim <= 0 || victim >= contexts.records_used) {
        ahead.stage = 0;
        return;
      }
      ahead.victim = victim;
      __builtin_prefetch(context_at(victim));
      // Taking the head writes the link of the node after it.
      __builtin_prefetch(ref_node(ref_node(ahead.node)->next), 1);
      ahead.stage = 2;
      return;
    }
    case 2:
      __builtin_prefetch(trie_node(context_at(ahead.victim)->node));
      ahead.stage = 3;
      return;
    case 3:
      trie_prefetch_removal(context_at(ahead.victim)->node);
      ahead.stage = 4;
      return;
    default:
      return;
  }
}

ContextRecord* context_evict() {
  ahead.stage = 0;
  ContextIndex index = history_oldest_ref();
  ContextRecord* victim = context_at(index);
  assert(index != 0 && victim->order != 0);
  touched_clear(index);
  set_release(victim);
  trie_remove(victim->node);
  history_drop_start(victim->start);
  return victim;
}
