// Size-class pools: all arrays of one length side by side in one block,
// addressed by slot number. Slot numbers are part of the model's behaviour:
// the highest free slot is handed out first and the block shrinks from the top.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/state.h"

namespace kelm::inline internal {

void pool_init(SlotPool* pool, uint16_t elem_size);
int32_t pool_take(Run* run, SlotPool* pool);
void pool_release(Run* run, SlotPool* pool, int32_t slot);
void pool_shrink(Run* run, SlotPool* pool);
inline uint8_t* pool_slot(const SlotPool* pool, int32_t slot) {
  return pool->data + size_t(slot) * pool->elem_size;
}
// Whether `slot` is on the free map; slots past the map are not.
inline bool pool_slot_free(const SlotPool* pool, int32_t slot) {
  return slot >= 0 && slot < pool->free_capacity && ((pool->free_bits[slot >> 6] >> (slot & 63)) & 1) != 0;
}

// Empties the pool for a new model and keeps its blocks: slots are numbered
// as in a new pool, and the block follows the pool's usual rule from there.
void pool_clear(SlotPool* pool);
// Gives every block back; the pool is as pool_init left it.
void pool_free(SlotPool* pool);

}  // namespace kelm
