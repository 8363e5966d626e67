#include "model/context.h"

#include <cstring>

#include "model/eviction.h"
#include "model/memory.h"


ContextRecord* context_alloc(Run* run) {
  ContextRecord* record;
  if (run->contexts.records_used == CONTEXT_CAPACITY) {
    record = context_evict(run);
    record->generation++;
  } else {
    record = context_at(run, run->contexts.records_used++);
  }
  record->child = NO_CONTEXT;
  run->suffix_parents[context_index_of(run, record)].index = NO_CONTEXT;
  // Everything else keeps the evicted context's values: the next child
  // decision reads the leftover last_symbol.
  record->count_slot = NO_SLOT;
  record->rating = 0;
  record->suffix = NO_CONTEXT;
  return record;
}

void contexts_reset(Run* run) {
  memory_advise_large_pages(run->contexts.records, sizeof run->contexts.records);
  // Records past records_used were never handed out and are still zero.
  memset(run->contexts.records, 0, size_t(run->contexts.records_used) * sizeof(ContextRecord));
  memset(run->suffix_parents, 0, size_t(run->contexts.records_used) * sizeof(SuffixParent));
  run->contexts.records_used = 0;
  run->order_minus_one = ContextRecord{};
}
