#include "model/eviction.h"

#include <cassert>

#include "model/context_tree.h"
#include "model/history.h"
#include "model/memory.h"
#include "model/pool.h"

TouchedQueue touched_queue;
uint32_t touched_bits[TOUCHED_WORDS];

void touch_context(ContextRecord* context) {
  ContextIndex index = context_index_of(context);
  assert(touched_queue.count < TOUCHED_LIMIT);
  touched_queue.entries[touched_queue.count++] = index;
  touched_bits[index >> 5] |= 1u << (index & 31);
}

// Takes the victim out of its suffix's dependents: the last entry fills its place.
static void dependents_drop(ContextRecord* suffix, ContextIndex victim) {
  if (suffix->last_dependent == 0) {
    memory_free(suffix->dependents);
    suffix->dependents = nullptr;
    return;
  }
  int i = suffix->last_dependent;
  while (i > 0 && suffix->dependents[i] != victim) i--;
  assert(suffix->dependents[i] == victim);
  suffix->dependents[i] = suffix->dependents[suffix->last_dependent];
  suffix->last_dependent--;
  // Shrunk when the count falls to a power of two, the size it grows from. A failed
  // shrink keeps the larger block; its spare entries are ignored.
  uint32_t count = suffix->last_dependent + 1u;
  if ((count & (count - 1)) != 0) return;
  void* smaller = memory_realloc(MEMORY_DEPENDENTS_SHRINK, suffix->dependents, size_t(count) * sizeof(ContextIndex));
  if (smaller != nullptr) suffix->dependents = static_cast<ContextIndex*>(smaller);
}

ContextRecord* context_evict() {
  ContextIndex index = history_oldest_ref();
  ContextRecord* victim = context_at(index);
  assert(index != 0 && victim->order != 0);
  touched_clear(index);
  if (victim->count_slot != NO_SLOT) {
    pool_release(&mask_pools[victim->last_group], victim->mask_slot);
    pool_release(&count_pools[victim->last_symbol], victim->count_slot);
  }
  if (victim->dependents != nullptr) {
    for (int j = victim->last_dependent; j >= 0; j--) context_at(victim->dependents[j])->suffix = NO_CONTEXT;
    memory_free(victim->dependents);
  }
  TreeNode* terminal = tree_node(victim->node);
  ContextRecord* suffix = context_cached_suffix(victim);
  if (suffix != nullptr && suffix->dependents != nullptr) dependents_drop(suffix, index);
  HistoryPos start = terminal->eq.pos;
  tree_remove(victim->node);
  history_drop_start(start);
  return victim;
}
