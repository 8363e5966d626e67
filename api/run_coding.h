// One coding run on a run object, every failure caught: what the public
// calls are made of, and what in-process tests use to watch a run's state.
#pragma once

#include <cstdint>

#include "include/kelm.h"
#include "model/state.h"

namespace kelm::inline internal {

struct RunOutcome {
  int status;
  const char* message;  // the exact cause; "" after success
  uint64_t bits_coded;  // of the compressed stream, when compressing
};

RunOutcome run_compress(Run* run, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user);
// The output stops with KELM_OUTPUT_LIMIT before it passes output_limit bytes.
RunOutcome run_expand(Run* run, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user,
                      uint64_t output_limit);

}  // namespace kelm
