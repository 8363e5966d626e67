/*
 * Builds the starting model in shared globals and gives its blocks back. A second model_start
 * needs model_reset before it, since pool_init overwrites a pool's block pointers without freeing
 * them.
 */
#include "model/model_start.h"

#include <cstring>

#include "model/context.h"
#include "model/context_tree.h"
#include "model/eviction.h"
#include "model/history.h"
#include "model/pool.h"
#include "model/symbol_set.h"

void model_start() {
  touched_reset();
  for (int k = 0; k < 32; k++) pool_init(&mask_pools[k], uint16_t(k + 1));
  for (int k = 0; k < 256; k++) pool_init(&count_pools[k], uint16_t(k + 1));
  order_minus_one = ContextRecord{};
  order_minus_one.order = ORDER_MINUS_ONE;
  order_minus_one.count_slot = NO_SLOT;
  for (int s = 0; s < SYMBOLS; s++) set_add(&order_minus_one, uint8_t(s));
  // One count per symbol, which is why max_count is 1 and the total equals SYMBOLS.
  memset(set_counts(&order_minus_one), 1, SYMBOLS);
  order_minus_one.max_count = 1;
  order_minus_one.total = SYMBOLS;
}

void model_reset() {
  for (SlotPool& pool : mask_pools) pool_free(&pool);
  for (SlotPool& pool : count_pools) pool_free(&pool);
  touched_reset();
  eviction_prefetch_reset();
  contexts_reset();
  tree_reset();
  history_reset();
  refnodes_reset();
}
