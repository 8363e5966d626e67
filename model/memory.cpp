#include "model/memory.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "stream/failure.h"

#if defined(KELM_POISON_KEPT_BLOCKS)
#include <sanitizer/asan_interface.h>
#endif

namespace kelm::inline internal {

void memory_advise_large_pages(void* block, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t LARGE_PAGE = uintptr_t(1) << 21;
  // Rounds the start up and the end down, so the advice covers only large pages lying wholly
  // inside the block: 4 MiB starting at 3 MiB gives 4 to 6 MiB.
  uintptr_t first = (uintptr_t(block) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  uintptr_t end = (uintptr_t(block) + size) & ~(LARGE_PAGE - 1);
  // Only a hint: where the system refuses, the block keeps small pages.
  if (block != nullptr && end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

void* memory_alloc(Run* run, MemorySite site, size_t size) {
  if (run->memory_fail_hook != nullptr && run->memory_fail_hook(site, size)) return nullptr;
  void* block = malloc(size);
  memory_advise_large_pages(block, size);
  return block;
}

void* memory_realloc(Run* run, MemorySite site, void* block, size_t size) {
  if (run->memory_fail_hook != nullptr && run->memory_fail_hook(site, size)) return nullptr;
  void* grown = realloc(block, size);
  memory_advise_large_pages(grown, size);
  return grown;
}

void memory_free(void* block) { free(block); }

#if defined(KELM_POISON_KEPT_BLOCKS)
void memory_poison(const void* block, size_t size) { __asan_poison_memory_region(block, size); }
void memory_unpoison(const void* block, size_t size) { __asan_unpoison_memory_region(block, size); }
#else
void memory_poison(const void*, size_t) {}
void memory_unpoison(const void*, size_t) {}
#endif

void memory_fail(MemorySite site) {
  // Sites with a null message are those a run survives, so they must not come here.
  assert(MEMORY_FAILURE_MESSAGES[site] != nullptr);
  run_fail(KELM_OUT_OF_MEMORY, MEMORY_FAILURE_MESSAGES[site]);
}

}  // namespace kelm
