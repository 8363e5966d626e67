// The inputs of klm, read through plain descriptors; its outputs are
// programs/output.h's, on the thread's slot of the unfinished outputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "programs/unfinished.h"

// Slots of the unfinished outputs: one per thread at work.
constexpr int KLM_MAX_THREADS = UNFINISHED_SLOTS;

struct KlmInput {
  int fd = -1;
  int error = 0;            // errno of a failed read
  uint64_t size = 0;        // of a regular file, else 0
  bool regular = false;
};
// The read callback of a run on a KlmInput, retried on interruptions.
ptrdiff_t klm_input_read(void* input, void* buffer, size_t capacity);
