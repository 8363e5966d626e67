// The inputs of klm, read through plain descriptors; its outputs are
// programs/output.h's, on the thread's slot of the unfinished outputs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "programs/output.h"
#include "programs/unfinished.h"

// Slots of the unfinished outputs: one per thread at work.
constexpr int KLM_MAX_THREADS = UNFINISHED_SLOTS;

// How a restore learns whether a file starts with an announcement: the
// first bytes are read once and given again to the run.
constexpr size_t KLM_HEAD_SIZE = 3;

struct KlmInput {
  int fd = -1;
  int error = 0;            // errno of a failed read
  uint64_t size = 0;        // of a regular file, else 0
  bool regular = false;
  uint8_t head[KLM_HEAD_SIZE] = {};
  size_t head_size = 0;     // bytes of `head` read ahead
  size_t head_given = 0;    // of them, given to the run so far
  std::atomic<uint64_t> taken{0};  // bytes given to the run, for the progress
};

// The read callback of a run on a KlmInput, retried on interruptions.
ptrdiff_t klm_input_read(void* input, void* buffer, size_t capacity);
// Reads the first bytes ahead (as many as there are, up to KLM_HEAD_SIZE);
// false with `error` set when the read fails.
bool klm_input_read_head(KlmInput* in);

// The write callback on an Output (null: nothing is written), counted for
// the progress.
struct KlmSink {
  Output* out;
  std::atomic<uint64_t> given{0};
};
int klm_sink_write(void* sink, const void* data, size_t size);
