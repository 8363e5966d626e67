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
}

void touched_reset() {
  for (int32_t i = 0; i < touched_queue.count; i++) touched_clear(touched_queue.entries[i]);
  touched_queue.count = 0;
}

ContextRecord* context_evict() {
  ContextIndex index = history_oldest_ref();
  ContextRecord* victim = context_at(index);
  assert(index != 0 && victim->order != 0);
  touched_clear(index);
  set_release(victim);
  trie_remove(victim->node);
  history_drop_start(victim->start);
  return victim;
}
