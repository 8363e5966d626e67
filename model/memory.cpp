#include "model/memory.h"

#include <cstdlib>

static MemoryFailHook fail_hook = nullptr;

void memory_set_fail_hook(MemoryFailHook hook) { fail_hook = hook; }

void* memory_alloc(MemorySite site, size_t size) {
  if (fail_hook != nullptr && fail_hook(site, size)) return nullptr;
  return malloc(size);
}

void* memory_realloc(MemorySite site, void* block, size_t size) {
  if (fail_hook != nullptr && fail_hook(site, size)) return nullptr;
  return realloc(block, size);
}

void memory_free(void* block) { free(block); }
