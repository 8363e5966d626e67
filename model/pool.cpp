#include "model/pool.h"

#include <bit>
#include <cassert>
#include <cstring>

#include "model/memory.h"

namespace kelm::inline internal {

constexpr int32_t MIN_CAPACITY = 8;

void pool_init(SlotPool* pool, uint16_t elem_size) {
  *pool = SlotPool{};
  pool->elem_size = elem_size;
}

// A kept block costs nothing to keep: the next model takes its slots from 0
// again, and only the free map, whose size follows the block's, is cleared.
void pool_clear(SlotPool* pool) {
  if (pool->free_bits != nullptr) {
    memset(pool->free_bits, 0, (size_t(pool->level_start[pool->free_levels - 1]) + 1) * sizeof(uint64_t));
  }
  pool->free_count = 0;
  pool->slot_count = 0;
}

void pool_free(SlotPool* pool) {
  memory_free(pool->data);
  memory_free(pool->free_bits);
  pool_init(pool, pool->elem_size);
}

// Capacity for `count` entries: doubles when full, halves when a quarter is
// used. Returns `current` when no change is due.
static int32_t capacity_for(int32_t count, int32_t current) {
  if (count > current) return current < MIN_CAPACITY ? MIN_CAPACITY : current * 2;
  if (current > MIN_CAPACITY && count <= current / 4) return current / 2;
  return current;
}

static int32_t free_map_words(int32_t slots) { return (slots >> 6) + ((slots & 63) != 0); }

// Where each level of a map over `slots` slots starts; returns the number
// of levels. The last one is a single word.
static int free_map_levels(int32_t slots, int32_t* start) {
  int levels = 0;
  int32_t at = 0;
  for (int32_t words = free_map_words(slots);; words = free_map_words(words)) {
    start[levels++] = at;
    at += words;
    if (words == 1) return levels;
  }
}

// Rebuilds every level above level 0 from it.
static void free_map_summarise(uint64_t* bits, const int32_t* start, int levels) {
  for (int level = 1; level < levels; level++) {
    const uint64_t* lower = bits + start[level - 1];
    uint64_t* upper = bits + start[level];
    int32_t lower_words = start[level] - start[level - 1];
    memset(upper, 0, size_t(free_map_words(lower_words)) * sizeof(uint64_t));
    for (int32_t i = 0; i < lower_words; i++) {
      if (lower[i] != 0) upper[i >> 6] |= uint64_t(1) << (i & 63);
    }
  }
}

// Sizes the free map for `slots` slots. No free slot may lie at or past
// `slots`. A failed grow leaves the map as it was and returns false; a
// failed shrink keeps the larger block with the smaller map at its start.
static bool free_map_fit(Run* run, SlotPool* pool, int32_t slots) {
  int32_t start[POOL_MAX_LEVELS];
  int levels = free_map_levels(slots, start);
  int32_t old_words = pool->free_bits == nullptr ? 0 : free_map_words(pool->free_capacity);
  int32_t words = free_map_words(slots);
  if (words != old_words) {
    bool growing = words > old_words;
    // Shrinking, the smaller map is laid out before the block is cut down.
    if (!growing) free_map_summarise(pool->free_bits, start, levels);
    size_t total = size_t(start[levels - 1]) + 1;
    void* moved = memory_realloc(run, growing ? MEMORY_FREE_LIST_GROW : MEMORY_FREE_LIST_SHRINK, pool->free_bits,
                                 total * sizeof(uint64_t));
    if (moved == nullptr && growing) return false;
    if (moved != nullptr) pool->free_bits = static_cast<uint64_t*>(moved);
    if (growing) {
      memset(pool->free_bits + old_words, 0, size_t(words - old_words) * sizeof(uint64_t));
      free_map_summarise(pool->free_bits, start, levels);
    }
  }
  memcpy(pool->level_start, start, sizeof start);
  pool->free_levels = uint8_t(levels);
  pool->free_capacity = slots;
  return true;
}

static void free_map_set(SlotPool* pool, int32_t slot) {
  for (int level = 0; level < pool->free_levels; level++) {
    uint64_t* word = pool->free_bits + pool->level_start[level] + (slot >> 6);
    uint64_t before = *word;
    *word = before | uint64_t(1) << (slot & 63);
    if (before != 0) return;
    slot >>= 6;
  }
}

static void free_map_clear(SlotPool* pool, int32_t slot) {
  for (int level = 0; level < pool->free_levels; level++) {
    uint64_t* word = pool->free_bits + pool->level_start[level] + (slot >> 6);
    *word &= ~(uint64_t(1) << (slot & 63));
    if (*word != 0) return;
    slot >>= 6;
  }
}

static int32_t free_map_highest(const SlotPool* pool) {
  int32_t slot = 0;
  for (int level = pool->free_levels - 1; level >= 0; level--) {
    uint64_t word = pool->free_bits[pool->level_start[level] + slot];
    slot = slot * 64 + 63 - std::countl_zero(word);
  }
  return slot;
}

static void data_fit(Run* run, SlotPool* pool) {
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
      memory_realloc(run, growing ? MEMORY_POOL_GROW : MEMORY_POOL_SHRINK, pool->data, size_t(capacity) * pool->elem_size);
  if (moved == nullptr) {
    if (growing) memory_fail(MEMORY_POOL_GROW);
    return;  // a failed shrink keeps the larger block
  }
  pool->data = static_cast<uint8_t*>(moved);
  pool->slot_capacity = capacity;
}

int32_t pool_take(Run* run, SlotPool* pool) {
  if (pool->free_count > 0) {
    int32_t slot = free_map_highest(pool);
    free_map_clear(pool, slot);
    pool->free_count--;
    return slot;
  }
  pool->slot_count++;
  data_fit(run, pool);
  return pool->slot_count - 1;
}

void pool_release(Run* run, SlotPool* pool, int32_t slot) {
  assert(slot >= 0 && slot < pool->slot_count && !pool_slot_free(pool, slot));
  if (slot == pool->slot_count - 1) {
    pool_shrink(run, pool);
    return;
  }
  // A free map that cannot grow loses the slot, never the pool's consistency.
  if (slot >= pool->free_capacity && !free_map_fit(run, pool, pool->slot_capacity)) return;
  free_map_set(pool, slot);
  pool->free_count++;
}

void pool_shrink(Run* run, SlotPool* pool) {
  pool->slot_count--;
  // Free slots right under the old top go with it, however many words they span.
  while (pool->free_count > 0 && pool_slot_free(pool, pool->slot_count - 1)) {
    pool->slot_count--;
    free_map_clear(pool, pool->slot_count);
    pool->free_count--;
  }
  if (pool->slot_count == 0) {
    assert(pool->free_count == 0);
    memory_free(pool->free_bits);
    pool->free_bits = nullptr;
    pool->free_capacity = 0;
    pool->free_levels = 0;
  } else if (pool->free_bits != nullptr) {
    int32_t capacity = capacity_for(pool->slot_count, pool->free_capacity);
    if (capacity < pool->free_capacity) free_map_fit(run, pool, capacity);
  }
  data_fit(run, pool);
}

}  // namespace kelm
