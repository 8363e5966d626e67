#include "model/context.h"

#include <cstring>

#include "model/eviction.h"
#include "model/memory.h"

ContextTable contexts;
ContextRecord order_minus_one;
SuffixParent suffix_parents[CONTEXT_CAPACITY];

ContextRecord* context_alloc() {
  ContextRecord* record;
  if (contexts.records_used == CONTEXT_CAPACITY) {
    record = context_evict();
    record->generation++;
  } else {
    record = context_at(contexts.records_used++);
  }
  record->child = NO_CONTEXT;
  suffix_parents[context_index_of(record)].index = NO_CONTEXT;
  // Everything else keeps the evicted context's values: the next child
  // decision reads the leftover last_symbol.
  record->count_slot = NO_SLOT;
  record->rating = 0;
  record->suffix = NO_CONTEXT;
  return record;
}

void contexts_reset() {
  memory_advise_large_pages(contexts.records, sizeof contexts.records);
  // Records past records_used were never handed out and are still zero.
  memset(contexts.records, 0, size_t(contexts.records_used) * sizeof(ContextRecord));
  memset(suffix_parents, 0, size_t(contexts.records_used) * sizeof(SuffixParent));
  contexts.records_used = 0;
  order_minus_one = ContextRecord{};
}
