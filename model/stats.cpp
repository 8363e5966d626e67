#include "model/stats.h"

#include "model/context_tree.h"
#include "model/touched.h"
#include "model/symbol_set.h"

namespace kelm::inline internal {

void stats_halve(Run* run, ContextRecord* context) {
  if (context->last_symbol == 0) {
    uint8_t* counts = set_counts(run, context);
    // Coming from stats_count, this undoes the increment: a lone count that went from 254 to 255
    // returns to 254.
    counts[0]--;
    context->max_count = counts[0];
    context->total = counts[0];
    context_rate(context);
    return;
  }
  uint16_t sum = 0;
  // Highest rank first, as a removal shifts down only ranks already halved.
  for (int rank = context->last_symbol; rank >= 0; rank--) {
    // Fetched anew each time, since set_remove can move the array.
    uint8_t* counts = set_counts(run, context);
    uint8_t halved = uint8_t(counts[rank] >> 1);
    counts[rank] = halved;
    if (halved == 0) {
      set_remove(run, context, uint8_t(rank));
    } else {
      sum = uint16_t(sum + halved);
    }
  }
  context->total = sum;
  // Rounds up where counts round down, so max_count stays an upper bound: 255 gives 128 here, 127
  // above.
  context->max_count = uint8_t(context->max_count - (context->max_count >> 1));
  context_rate(context);
}

// One more occurrence of the symbol of this rank.
static void stats_count(Run* run, ContextRecord* context, int rank) {
  uint8_t* counts = set_counts(run, context);
  uint8_t count = counts[rank];
  uint8_t most = context->max_count;
  counts[rank] = uint8_t(count + 1);
  if (count == most) {
    context->max_count = uint8_t(most + 1);
    // The count has reached 255: the halving recomputes the total.
    if (most == MAX_COUNT) {
      stats_halve(run, context);
      return;
    }
  }
  context->total++;
  if (context->total > TOTAL_LIMIT) {
    stats_halve(run, context);
    return;
  }
  context_rate(context);
}

void stats_update(Run* run, uint8_t byte, HistoryPos pos, int found_rank) {
  int32_t last = run->touched_queue.count - 1;
  for (int32_t i = 0; i <= last; i++) {
    int32_t index = run->touched_queue.entries[i];
    if (!touched_test(run, index)) continue;  // a later entry, or recycled since
    touched_clear(run, index);
    ContextRecord* context = context_at(run, index);
    // Nothing has changed the last context's symbols since it coded the byte.
    stats_count(run, context, i == last && found_rank >= 0 ? found_rank : set_add(run, context, byte));
    if (context->order == 0) continue;
    // With pos 100 and order 3, start is 97.
    HistoryPos start = pos - context->order;
    history_move_ref(run, context->start, start, context->ref);
    context->start = start;
  }
  run->touched_queue.count = 0;
}

}  // namespace kelm
