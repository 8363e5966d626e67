// Size-class pools: all arrays of one length side by side in one block,
// addressed by slot number. Slot numbers are part of the model's behaviour:
// the highest free slot is handed out first and the block shrinks from the top.
#pragma once

#include <cstddef>
#include <cstdint>

// Levels of the free-slot map: 64^6 bits cover every int32_t slot number.
constexpr int POOL_MAX_LEVELS = 6;

struct SlotPool {
  uint8_t* data;  // slot_capacity slots; null while slot_count is 0
  // One bit per free slot below the top (level 0), and above it levels of
  // one bit per word of the level below that has any bit set, up to a
  // single word: the highest free slot is a walk down from that word, and a
  // release or take reads and writes a word or two per level at most. Null
  // until a slot below the top is first released, and again once the pool
  // is empty.
  uint64_t* free_bits;
  int32_t free_count;
  int32_t slot_count;
  uint16_t elem_size;
  uint8_t free_levels;  // levels in free_bits; 0 while it is null
  // Spare room, so that a take or release is rarely a heap call: growing a
  // block by one slot at a time fragments the heap badly on long runs.
  int32_t slot_capacity;
  int32_t free_capacity;  // slots the free map covers: the data's capacity when it grows, halved by the same rule
  int32_t level_start[POOL_MAX_LEVELS];  // first word of each level in free_bits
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
// Whether `slot` is on the free map; slots past the map are not.
inline bool pool_slot_free(const SlotPool* pool, int32_t slot) {
  return slot >= 0 && slot < pool->free_capacity && ((pool->free_bits[slot >> 6] >> (slot & 63)) & 1) != 0;
}

// Gives every block back; the pool is as pool_init left it.
void pool_free(SlotPool* pool);
