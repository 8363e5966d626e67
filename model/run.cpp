#include "model/run.h"

#include <cstdlib>
#include <cstring>

#include "model/context.h"
#include "model/context_tree.h"
#include "model/escape.h"
#include "model/eviction.h"
#include "model/history.h"
#include "model/pool.h"
#include "model/symbol_set.h"

namespace kelm {

namespace {

// The heap's own alignment is less than a record's cache line: the run sits
// at the first line boundary of a larger zeroed block, whose start is kept
// just before it.
constexpr size_t RUN_ALIGN = alignof(Run);
static_assert(RUN_ALIGN >= sizeof(void*), "room for the block's start before the run");

// Gives back every block of the model, and no more: what freeing a run and
// clearing its model share.
void model_release(Run* run) {
  for (SlotPool& pool : run->mask_pools) pool_free(&pool);
  for (SlotPool& pool : run->count_pools) pool_free(&pool);
  trie_reset(run);
  history_reset(run);
  refnodes_reset(run);
}

}  // namespace

Run* run_new() {
  void* block = calloc(1, sizeof(Run) + 2 * RUN_ALIGN);
  if (block == nullptr) return nullptr;
  uintptr_t at = (uintptr_t(block) + 2 * RUN_ALIGN - 1) & ~uintptr_t(RUN_ALIGN - 1);
  void** start = reinterpret_cast<void**>(at) - 1;
  *start = block;
  return reinterpret_cast<Run*>(at);
}

void run_delete(Run* run) {
  if (run == nullptr) return;
  model_release(run);
  free(reinterpret_cast<void**>(run)[-1]);
}

void run_clear_model(Run* run) {
  model_release(run);
  touched_reset(run);
  eviction_prefetch_reset(run);
  contexts_reset(run);
  escape_init(run);
  // Pool k holds arrays of k + 1 bytes: masks of up to one per group, counts
  // of up to one per symbol.
  for (int k = 0; k < GROUPS; k++) pool_init(&run->mask_pools[k], uint16_t(k + 1));
  for (int k = 0; k < SYMBOLS; k++) pool_init(&run->count_pools[k], uint16_t(k + 1));
  run->order_minus_one = ContextRecord{};
  run->order_minus_one.order = ORDER_MINUS_ONE;
  run->order_minus_one.count_slot = NO_SLOT;
  for (int s = 0; s < SYMBOLS; s++) set_add(run, &run->order_minus_one, uint8_t(s));
  memset(set_counts(run, &run->order_minus_one), 1, SYMBOLS);
  run->order_minus_one.max_count = 1;
  run->order_minus_one.total = SYMBOLS;
}

void run_begin_model(Run* run) {
  run_clear_model(run);
  run->current_context = context_root(run);
}

}  // namespace kelm
