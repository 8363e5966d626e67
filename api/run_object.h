// The run object behind the public kelm_run: the model's run and what the
// calls keep of its latest coding. Shared by the callback calls and the
// push calls.
#pragma once

#include <cstdint>

#include "api/run_coding.h"
#include "api/trailer.h"
#include "model/state.h"

namespace kelm {
struct PushState;
}  // namespace kelm

struct kelm_run {
  kelm::Run* run;
  kelm::RunOutcome last;         // of the run's latest coding
  bool in_use;             // a coding call on it has not returned yet
  bool free_when_done;     // freed from one of its callbacks: that coding call frees it
  bool trailer;            // code framed files
  int trailer_outcome;     // of the latest framed expansion, a kelm_trailer_outcome
  uint64_t read_extra;     // bytes read past what the run itself took: a trailer, the unread rest
  uint64_t written_extra;  // the same for writing
  kelm::HeldInput held;          // of a framed expansion
  kelm::PushState* push;   // null until a push coding is first begun on the run
};

namespace kelm {

// Gives back the run object and everything it holds.
void run_object_free(kelm_run* k);

}  // namespace kelm
