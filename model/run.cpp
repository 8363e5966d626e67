#include "model/run.h"

#include <cstdlib>
#include <cstring>

#include "model/model_start.h"

namespace {

// The heap's own alignment is less than a record's cache line: the run sits
// at the first line boundary of a larger zeroed block, whose start is kept
// just before it.
constexpr size_t RUN_ALIGN = alignof(Run);
static_assert(RUN_ALIGN >= sizeof(void*), "room for the block's start before the run");

}  // namespace

Run* run_new() {
  void* block = calloc(1, sizeof(Run) + 2 * RUN_ALIGN);
  if (block == nullptr) return nullptr;
  uintptr_t at = (uintptr_t(block) + 2 * RUN_ALIGN - 1) & ~uintptr_t(RUN_ALIGN - 1);
  void** start = reinterpret_cast<void**>(at) - 1;
  *start = block;
  return reinterpret_cast<Run*>(at);
}

void run_delete(Run* run) {
  if (run == nullptr) return;
  model_release(run);
  free(reinterpret_cast<void**>(run)[-1]);
}
