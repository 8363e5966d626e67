#include "model/touched.h"

#include <cassert>

#include "model/fetch_ahead.h"
#include "model/ref_queue.h"

namespace kelm::inline internal {

void touched_add(Run* run, ContextRecord* context) {
  ContextIndex index = context_index_of(run, context);
  assert(run->touched_queue.count < TOUCHED_LIMIT);
  run->touched_queue.entries[run->touched_queue.count++] = index;
  context->touched = 1;
  // Learning the byte moves its start: its queue node is read then.
  if (context->order != 0) fetch_line(ref_node(run, context->ref));
}

void touched_prefetch_moves(Run* run) {
  for (int32_t i = 0; i < run->touched_queue.count; i++) {
    const ContextRecord* context = context_at(run, run->touched_queue.entries[i]);
    if (context->order != 0) refqueue_prefetch_neighbours(run, context->ref);
  }
}

void touched_reset(Run* run) {
  for (int32_t i = 0; i < run->touched_queue.count; i++) touched_clear(run, run->touched_queue.entries[i]);
  run->touched_queue.count = 0;
}

}  // namespace kelm
