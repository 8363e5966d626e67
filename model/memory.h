// Every heap block of the model comes from here. Each call names its site,
// so that a test can make exactly one kind of allocation fail and see the
// model end with that site's message, or carry on where a failure is
// harmless (a block that cannot shrink).
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/state.h"

namespace kelm::inline internal {

void* memory_alloc(Run* run, MemorySite site, size_t size);
// Null on failure, and the block is then still the caller's, unchanged.
void* memory_realloc(Run* run, MemorySite site, void* block, size_t size);
void memory_free(void* block);

// What a run ends with when the heap refuses a block of a site, by site;
// null where a failure is harmless and the run goes on.
inline constexpr const char* MEMORY_FAILURE_MESSAGES[MEMORY_SITES] = {
    "Could not allocate memory!",  // MEMORY_POOL_GROW
    nullptr,                       // MEMORY_POOL_SHRINK: the larger block is kept
    nullptr,                       // MEMORY_FREE_LIST_GROW: the slot is lost, the pool stays sound
    nullptr,                       // MEMORY_FREE_LIST_SHRINK: the larger map is kept
    "No memory for history.",      // MEMORY_HISTORY_TABLE
    "No memory for history.",      // MEMORY_HISTORY_BYTES
    "Failure allocating memory!",  // MEMORY_TREE_NODES
    "No memory for Q",             // MEMORY_REF_NODES
};
static_assert(MEMORY_SITES == 8, "every site has its line in the table above");
// Ends the run with the site's message: the heap refused a block the run
// cannot do without.
[[noreturn]] void memory_fail(MemorySite site);
// Asks the system to back the whole 2 MiB stretches of a block with large
// pages: the model reads its big tables at random, and with small pages
// most of those reads would also miss the address translation cache.
void memory_advise_large_pages(void* block, size_t size);

// A block the run keeps without using it, such as a history chunk's bytes
// waiting for the next chunk, is marked unreadable for AddressSanitizer
// while it waits, so that a read of a chunk already given up is caught as
// when the block was freed. Nothing in other builds.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELM_POISON_KEPT_BLOCKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELM_POISON_KEPT_BLOCKS 1
#endif
void memory_poison(const void* block, size_t size);
void memory_unpoison(const void* block, size_t size);

// Doubles the array, or makes it `first` nodes long. False when the heap
// refuses or the indices would pass 32 bits; the array is then as it was.
template <typename Node>
bool memory_grow_nodes(Run* run, MemorySite site, Node** array, uint32_t* capacity, uint32_t first) {
  if (*capacity > UINT32_MAX / 2) return false;
  uint32_t larger = *capacity == 0 ? first : *capacity * 2;
  void* grown = memory_realloc(run, site, *array, size_t(larger) * sizeof(Node));
  if (grown == nullptr) return false;
  *array = static_cast<Node*>(grown);
  *capacity = larger;
  return true;
}

// A node's index: one given back if there is any, else a fresh one, the
// array growing when full. 0 when the heap refuses.
template <typename Node, uint32_t Node::*link>
uint32_t memory_take_node(Run* run, NodeStore* store, Node** array, MemorySite site, uint32_t first) {
  uint32_t index = store->free_list;
  if (index != 0) {
    store->free_list = (*array)[index].*link;
    return index;
  }
  if (store->next_fresh == 0) store->next_fresh = 1;
  if (store->next_fresh >= store->capacity && !memory_grow_nodes(run, site, array, &store->capacity, first)) return 0;
  return store->next_fresh++;
}

template <typename Node, uint32_t Node::*link>
void memory_give_back_node(NodeStore* store, Node* array, uint32_t index) {
  array[index].*link = store->free_list;
  store->free_list = index;
}

}  // namespace kelm
