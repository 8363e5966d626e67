#include "model/pool.h"

#include <cstdlib>
#include <cstring>

#include "programs/console.h"

SlotPool mask_pools[32];
SlotPool count_pools[256];

void pool_init(SlotPool* pool, uint16_t elem_size) {
  *pool = SlotPool{};
  pool->elem_size = elem_size;
}

void pool_free(SlotPool* pool) {
  free(pool->data);
  free(pool->free_slots);
  pool_init(pool, pool->elem_size);
}

// Resizes the free list to free_count entries; a failed shrink keeps the
// larger block, which stays consistent.
static void free_list_fit(SlotPool* pool) {
  if (pool->free_count == 0) {
    free(pool->free_slots);
    pool->free_slots = nullptr;
    return;
  }
  void* smaller = realloc(pool->free_slots, size_t(pool->free_count) * sizeof(int32_t));
  if (smaller != nullptr) pool->free_slots = static_cast<int32_t*>(smaller);
}

int32_t pool_take(SlotPool* pool) {
  if (pool->free_count > 0) {
    int32_t slot = pool->free_slots[--pool->free_count];
    free_list_fit(pool);
    return slot;
  }
  void* grown = realloc(pool->data, size_t(pool->slot_count + 1) * pool->elem_size);
  if (grown == nullptr) fatal_error("Could not allocate memory!\n");
  pool->data = static_cast<uint8_t*>(grown);
  return pool->slot_count++;
}

void pool_release(SlotPool* pool, int32_t slot) {
  if (slot == pool->slot_count - 1) {
    pool_shrink(pool);
    return;
  }
  // A free list that cannot grow loses the slot, never the pool's consistency.
  void* grown = realloc(pool->free_slots, size_t(pool->free_count + 1) * sizeof(int32_t));
  if (grown == nullptr) return;
  pool->free_slots = static_cast<int32_t*>(grown);
  int32_t i = pool->free_count;
  while (i > 0 && uint32_t(pool->free_slots[i - 1]) > uint32_t(slot)) i--;
  memmove(pool->free_slots + i + 1, pool->free_slots + i, size_t(pool->free_count - i) * sizeof(int32_t));
  pool->free_slots[i] = slot;
  pool->free_count++;
}

void pool_shrink(SlotPool* pool) {
  pool->slot_count--;
  bool dropped = false;
  while (pool->free_count > 0 && pool->free_slots[pool->free_count - 1] == pool->slot_count - 1) {
    pool->free_count--;
    pool->slot_count--;
    dropped = true;
  }
  if (dropped) free_list_fit(pool);
  if (pool->slot_count == 0) {
    free(pool->data);
    pool->data = nullptr;
    return;
  }
  void* smaller = realloc(pool->data, size_t(pool->slot_count) * pool->elem_size);
  if (smaller != nullptr) pool->data = static_cast<uint8_t*>(smaller);
}
