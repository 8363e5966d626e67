#include "model/pool.h"

#include <algorithm>
#include <cstring>

#include "model/memory.h"
#include "programs/console.h"

SlotPool mask_pools[32];
SlotPool count_pools[256];

constexpr int32_t MIN_CAPACITY = 8;

void pool_init(SlotPool* pool, uint16_t elem_size) {
  *pool = SlotPool{};
  pool->elem_size = elem_size;
}

void pool_free(SlotPool* pool) {
  memory_free(pool->data);
  memory_free(pool->free_slots);
  pool_init(pool, pool->elem_size);
}

// Capacity for `count` entries: doubles when full, halves when a quarter is
// used. Returns `current` when no change is due.
static int32_t capacity_for(int32_t count, int32_t current) {
  if (count > current) return current < MIN_CAPACITY ? MIN_CAPACITY : current * 2;
  if (current > MIN_CAPACITY && count <= current / 4) return current / 2;
  return current;
}

// Keeps the free list's block fitting free_count; an empty list owns no
// block. A failed shrink keeps the larger block, which stays consistent.
static bool free_list_fit(SlotPool* pool, int32_t count) {
  if (count == 0) {
    memory_free(pool->free_slots);
    pool->free_slots = nullptr;
    pool->free_capacity = 0;
    return true;
  }
  int32_t capacity = capacity_for(count, pool->free_capacity);
  if (capacity == pool->free_capacity) return true;
  bool growing = capacity > pool->free_capacity;
  void* moved = memory_realloc(growing ? MEMORY_FREE_LIST_GROW : MEMORY_FREE_LIST_SHRINK, pool->free_slots,
                               size_t(capacity) * sizeof(int32_t));
  if (moved == nullptr) return !growing;
  pool->free_slots = static_cast<int32_t*>(moved);
  pool->free_capacity = capacity;
  return true;
}

static void data_fit(SlotPool* pool) {
  if (pool->slot_count == 0) {
    memory_free(pool->data);
    pool->data = nullptr;
    pool->slot_capacity = 0;
    return;
  }
  int32_t capacity = capacity_for(pool->slot_count, pool->slot_capacity);
  if (capacity == pool->slot_capacity) return;
  bool growing = capacity > pool->slot_capacity;
  void* moved =
      memory_realloc(growing ? MEMORY_POOL_GROW : MEMORY_POOL_SHRINK, pool->data, size_t(capacity) * pool->elem_size);
  if (moved == nullptr) {
    if (growing) fatal_error("Could not allocate memory!\n");
    return;  // a failed shrink keeps the larger block
  }
  pool->data = static_cast<uint8_t*>(moved);
  pool->slot_capacity = capacity;
}

int32_t pool_take(SlotPool* pool) {
  if (pool->free_count > 0) {
    int32_t slot = pool->free_slots[--pool->free_count];
    free_list_fit(pool, pool->free_count);
    return slot;
  }
  pool->slot_count++;
  data_fit(pool);
  return pool->slot_count - 1;
}

void pool_release(SlotPool* pool, int32_t slot) {
  if (slot == pool->slot_count - 1) {
    pool_shrink(pool);
    return;
  }
  // A free list that cannot grow loses the slot, never the pool's consistency.
  if (!free_list_fit(pool, pool->free_count + 1)) return;
  // The place after every smaller entry; free lists grow long on big inputs.
  int32_t i = int32_t(std::upper_bound(pool->free_slots, pool->free_slots + pool->free_count, slot,
                                       [](int32_t a, int32_t b) { return uint32_t(a) < uint32_t(b); }) -
                      pool->free_slots);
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
  if (dropped) free_list_fit(pool, pool->free_count);
  data_fit(pool);
}
