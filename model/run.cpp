#include "model/run.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "model/context.h"
#include "model/context_tree.h"
#include "model/escape.h"
#include "model/eviction.h"
#include "model/touched.h"
#include "model/history.h"
#include "model/memory.h"
#include "model/pool.h"
#include "model/ref_queue.h"
#include "model/symbol_set.h"
#include "model/trie.h"

namespace kelm::inline internal {

namespace {

// The heap's own alignment is less than a record's cache line: the run sits
// at the first line boundary of a larger block, whose start is kept just
// before it.
constexpr size_t RUN_ALIGN = alignof(Run);
static_assert(RUN_ALIGN >= sizeof(void*), "room for the block's start before the run");

// Gives back every block of the model, and no more: what freeing a run and
// giving back its blocks share.
void model_release(Run* run) {
  for (SlotPool& pool : run->mask_pools) pool_free(&pool);
  for (SlotPool& pool : run->count_pools) pool_free(&pool);
  trie_reset(run);
  history_reset(run);
  refnodes_reset(run);
}

// Zeroes the run but for its large arrays, which are written before they are
// read: the records (eviction_take), their suffix parents, the stream
// buffers. A heap that hands back a block it had before need not clear
// megabytes for a run that may code a few bytes, and a fresh block's pages
// are not touched until the model reaches them.
static_assert(offsetof(ContextTable, records) == 0 && offsetof(Run, contexts) == 0,
              "the records open the run: the clear below starts after them");
static_assert(offsetof(StreamState, out_data) == offsetof(StreamState, in_data) + STREAM_BUFFER &&
                  sizeof(StreamState) - (offsetof(StreamState, out_data) + STREAM_BUFFER) < alignof(StreamState),
              "the two stream buffers end the stream state: the clear below skips them as one range");
static_assert(offsetof(Run, streams) + sizeof(StreamState) <= offsetof(Run, coder) &&
                  offsetof(Run, coder) < offsetof(Run, suffix_parents),
              "the clear below takes the fields from the coder to the suffix parents as one range");
void run_zero_fields(Run* run) {
  auto* bytes = reinterpret_cast<uint8_t*>(run);
  size_t streams = offsetof(Run, streams);
  size_t buffers = streams + offsetof(StreamState, in_data);
  size_t coder = offsetof(Run, coder);
  size_t parents = offsetof(Run, suffix_parents);
  size_t after_parents = parents + sizeof run->suffix_parents;
  memset(bytes + offsetof(Run, contexts.records_used), 0, buffers - offsetof(Run, contexts.records_used));
  memset(bytes + coder, 0, parents - coder);
  memset(bytes + after_parents, 0, sizeof(Run) - after_parents);
}

}  // namespace

Run* run_new() {
  void* block = malloc(sizeof(Run) + 2 * RUN_ALIGN);
  if (block == nullptr) return nullptr;
  uintptr_t at = (uintptr_t(block) + 2 * RUN_ALIGN - 1) & ~uintptr_t(RUN_ALIGN - 1);
  void** start = reinterpret_cast<void**>(at) - 1;
  *start = block;
  Run* run = reinterpret_cast<Run*>(at);
  run_zero_fields(run);
  memory_advise_large_pages(run->contexts.records, sizeof run->contexts.records);
  // Pool k holds arrays of k + 1 bytes: masks of up to one per group, counts
  // of up to one per symbol.
  for (int k = 0; k < GROUPS; k++) pool_init(&run->mask_pools[k], uint16_t(k + 1));
  for (int k = 0; k < SYMBOLS; k++) pool_init(&run->count_pools[k], uint16_t(k + 1));
  return run;
}

void run_delete(Run* run) {
  if (run == nullptr) return;
  model_release(run);
  free(reinterpret_cast<void**>(run)[-1]);
}

void run_give_back(Run* run) {
  model_release(run);
  for (SlotPool& pool : run->mask_pools) pool_init(&pool, pool.elem_size);
  for (SlotPool& pool : run->count_pools) pool_init(&pool, pool.elem_size);
}

void run_clear_model(Run* run) {
  // The blocks stay: a run coding one input after another takes none of
  // them again, and each clear costs what the last model used.
  for (SlotPool& pool : run->mask_pools) pool_clear(&pool);
  for (SlotPool& pool : run->count_pools) pool_clear(&pool);
  trie_clear(run);
  history_clear(run);
  refnodes_clear(run);
  touched_reset(run);
  eviction_prefetch_reset(run);
  contexts_reset(run);
  escape_init(run);
  run->order_minus_one = ContextRecord{};
  run->order_minus_one.order = ORDER_MINUS_ONE;
  run->order_minus_one.count_slot = NO_SLOT;
  set_fill(run, &run->order_minus_one);
  memset(set_counts(run, &run->order_minus_one), 1, SYMBOLS);
  run->order_minus_one.max_count = 1;
  run->order_minus_one.total = SYMBOLS;
}

void run_begin_model(Run* run) {
  run_clear_model(run);
  run->current_context = context_root(run);
  run->edges_fetched = false;
  run->fetch_children = true;
  run->fetch_window_left = FETCH_WINDOW;
  run->fetch_window_binds = 0;
}

}  // namespace kelm
