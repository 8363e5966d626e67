#include "model/eviction.h"

#include <cassert>

#include "model/fetch_ahead.h"
#include "model/history.h"
#include "model/pool.h"
#include "model/symbol_set.h"
#include "model/touched.h"
#include "model/trie.h"

namespace kelm::inline internal {

void eviction_prefetch_reset(Run* run) { run->eviction_ahead = EvictionLookahead{}; }

void eviction_prefetch_step(Run* run) {
  switch (run->eviction_ahead.stage) {
    case 0:
      run->eviction_ahead.node = history_next_victim_node(run);
      if (run->eviction_ahead.node == NO_REF) return;
      fetch_line(ref_node(run, run->eviction_ahead.node));
      run->eviction_ahead.stage = 1;
      return;
    case 1: {
      ContextIndex victim = ref_node(run, run->eviction_ahead.node)->value;
      if (history_next_victim_node(run) != run->eviction_ahead.node || victim <= 0 || victim >= run->contexts.records_used) {
        run->eviction_ahead.stage = 0;
        return;
      }
      run->eviction_ahead.victim = victim;
      fetch_line(context_at(run, victim));
      // Taking the record clears its remembered suffix parent, a write to a
      // table nothing else on the path reads.
      fetch_line_for_write(&run->suffix_parents[victim]);
      // Taking the head writes the link of the node after it.
      fetch_line_for_write(ref_node(run, ref_node(run, run->eviction_ahead.node)->next));
      run->eviction_ahead.stage = 2;
      return;
    }
    case 2:
      fetch_line(trie_node(run, context_at(run, run->eviction_ahead.victim)->node));
      run->eviction_ahead.stage = 3;
      return;
    case 3:
      trie_prefetch_removal(run, context_at(run, run->eviction_ahead.victim)->node);
      run->eviction_ahead.stage = 4;
      return;
    default:
      return;
  }
}

ContextRecord* eviction_evict_oldest(Run* run) {
  run->eviction_ahead.stage = 0;
  ContextIndex index = history_oldest_ref(run);
  ContextRecord* victim = context_at(run, index);
  assert(index != 0 && victim->order != 0);
  touched_clear(run, index);
  set_release(run, victim);
  trie_remove(run, victim->node);
  // Evictions come in bursts, a byte apart or less. The next victim's queue
  // node was just written by the pop, so the first two steps read only
  // loaded lines and the next eviction finds its record on the way.
  eviction_prefetch_step(run);
  eviction_prefetch_step(run);
  return victim;
}

ContextRecord* eviction_take(Run* run) {
  ContextRecord* record;
  if (run->contexts.records_used == CONTEXT_CAPACITY) {
    record = eviction_evict_oldest(run);
    record->generation++;
  } else {
    record = context_at(run, run->contexts.records_used++);
    // A record never handed out in this model starts as zeros, whatever an
    // earlier model of the run left there.
    *record = ContextRecord{};
  }
  context_record_clear_taken(record);
  run->suffix_parents[context_index_of(run, record)] = SuffixParent{NO_LINK, NO_LINK_GENERATION};
  // Everything else keeps the evicted context's values: the next child
  // decision reads the leftover last_symbol.
  return record;
}

}  // namespace kelm
