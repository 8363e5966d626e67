#include "model/context.h"

#include <cstring>

#include "model/eviction.h"
#include "model/memory.h"

ContextTable contexts;
ContextRecord order_minus_one;

ContextRecord* context_alloc() {
  ContextRecord* record;
  if (contexts.records_used == CONTEXT_CAPACITY) {
    record = context_evict();
  } else {
    record = context_at(contexts.records_used++);
  }
  // Everything else keeps the evicted context's values: the next child
  // decision reads the leftover last_symbol.
  record->dependents = nullptr;
  record->count_slot = NO_SLOT;
  return record;
}

void contexts_reset() {
  for (int32_t i = 0; i < contexts.records_used; i++) {
    ContextRecord* record = context_at(i);
    if (record->dependents != nullptr) memory_free(record->dependents);
  }
  // Records past records_used were never handed out and are still zero.
  memset(contexts.records, 0, size_t(contexts.records_used) * sizeof(ContextRecord));
  contexts.records_used = 0;
  order_minus_one = ContextRecord{};
}
