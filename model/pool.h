// Size-class pools: all arrays of one length side by side in one block,
// addressed by slot number. Slot numbers are part of the model's behaviour:
// the highest free slot is handed out first and the block shrinks from the top.
#pragma once

#include <cstddef>
#include <cstdint>

struct SlotPool {
  uint8_t* data;        // slot_capacity slots; null while slot_count is 0
  int32_t* free_slots;  // ascending; null while free_count is 0
  int32_t free_count;
  int32_t slot_count;
  uint16_t elem_size;
  // Spare room, so that a take or release is rarely a heap call: growing a
  // block by one slot at a time fragments the heap badly on long runs.
  int32_t slot_capacity;
  int32_t free_capacity;
};

extern SlotPool mask_pools[32];
extern SlotPool count_pools[256];

void pool_init(SlotPool* pool, uint16_t elem_size);
int32_t pool_take(SlotPool* pool);
void pool_release(SlotPool* pool, int32_t slot);
void pool_shrink(SlotPool* pool);
inline uint8_t* pool_slot(const SlotPool* pool, int32_t slot) {
  return pool->data + size_t(slot) * pool->elem_size;
}

// Gives every block back; the pool is as pool_init left it.
void pool_free(SlotPool* pool);
