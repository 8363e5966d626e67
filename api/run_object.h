// The run object behind the public kelm_run: the model's run and what the
// calls keep of its latest coding. Shared by the callback calls and the
// push calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/run_coding.h"
#include "api/trailer.h"
#include "model/state.h"

namespace kelm::inline internal {
struct PushState;
}  // namespace kelm

struct kelm_run {
  kelm::Run* run;
  kelm::RunOutcome last;         // of the run's latest coding
  std::atomic<bool> in_use;  // a call coding on it has not returned yet: see run_object_enter
  bool free_when_done;     // freed from one of its callbacks: that coding call frees it
  bool trailer;            // code framed files
  bool joined;             // plain expansions go on with the members after a first one
  int trailer_outcome;     // of the latest framed expansion, a kelm_trailer_outcome
  uint64_t read_extra;     // bytes read past what the run itself took: a trailer, the unread rest
  uint64_t written_extra;  // the same for writing
  uint64_t members;        // of the latest framed expansion: members begun (the failing one is the last)
  uint64_t member_offset;  // where the last of them starts in the input
  char member_message[96]; // a failure's message naming a member after the first
  kelm::HeldInput held;          // of a framed expansion
  kelm::PushState* push;   // null until a push coding is first begun on the run
};

namespace kelm::inline internal {

// Gives back the run object and everything it holds.
void run_object_free(kelm_run* k);

// Marks the run in use for one call, false when it is in use already: a
// call from one of its own callbacks, or (which the header forbids) from
// another thread at the same moment. The test and the mark are one step, so
// of two threads only one ever holds the run; the other is refused and
// touches nothing of it.
inline bool run_object_enter(kelm_run* k) {
  bool idle = false;
  return k->in_use.compare_exchange_strong(idle, true, std::memory_order_acquire, std::memory_order_relaxed);
}

// The call holding the run has ended: the run is freed when one of its
// callbacks asked for that (free_when_done is only set on this thread,
// while the run is held), or free for the next call.
inline void run_object_leave(kelm_run* k) {
  if (k->free_when_done)
    run_object_free(k);
  else
    k->in_use.store(false, std::memory_order_release);
}

}  // namespace kelm
