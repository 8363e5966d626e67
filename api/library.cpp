// The library's entry points: each run is one call on one run object, and
// every failure inside it comes back here as a status.
#include "include/kelm.h"

#include <cstdlib>
#include <cstring>

#include "api/push.h"
#include "api/run_coding.h"
#include "api/run_object.h"
#include "api/trailer.h"
#include "kelm_version.h"
#include "model/coding.h"
#include "model/run.h"
#include "stream/checksum.h"
#include "stream/failure.h"
#include "stream/streams.h"

using namespace kelm;

namespace kelm {

namespace {

constexpr const char* VERSION = KELM_VERSION_TEXT;

enum Direction { COMPRESS, EXPAND };

RunOutcome run_coding(Run* run, Direction direction, kelm_read_fn read, void* read_user, kelm_write_fn write,
                      void* write_user, uint64_t output_limit) {
  StreamState* s = &run->streams;
  streams_start(s, read, read_user, write, write_user);
  s->output_limit = output_limit;
  try {
    if (direction == COMPRESS) {
      coding_compress(run);
      uint64_t bits = bits_written(s);
      bits_finish(s);
      return RunOutcome{KELM_OK, "", bits};
    }
    coding_expand(run);
    stream_drain(s);
    return RunOutcome{KELM_OK, "", 0};
  } catch (const RunFailure& failure) {
    uint64_t bits = direction == COMPRESS ? bits_written(s) : 0;
    // What was coded before the failure is the caller's: for a damaged
    // file it is what can be saved of it. A drain that fails in turn leaves
    // the first failure as the cause.
    try {
      stream_drain(s);
    } catch (const RunFailure&) {
    }
    return RunOutcome{failure.status, failure.message, bits};
  }
}

// The stream, then the trailer once the stream is written in full.
RunOutcome framed_compress(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  TrailerSource source{read, read_user, 0, 0};
  RunOutcome outcome = run_coding(k->run, COMPRESS, trailer_source_read, &source, write, write_user, UINT64_MAX);
  if (outcome.status != KELM_OK) return outcome;
  uint8_t trailer[KELM_TRAILER_SIZE];
  trailer_put(trailer, source.length, source.checksum);
  if (write(write_user, trailer, sizeof trailer) != 0) return RunOutcome{KELM_WRITE_FAILED, "Error writing", 0};
  k->written_extra = sizeof trailer;
  return outcome;
}

RunOutcome framed_expand(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user,
                         uint64_t output_limit) {
  HeldInput* in = &k->held;
  held_input_start(in, read, read_user);
  CheckedOutput output{write, write_user, 0, 0};
  RunOutcome outcome = run_coding(k->run, EXPAND, held_input_read, in, checked_output_write, &output, output_limit);
  // The decoder may stop before the input's end; the trailer is there.
  if (outcome.status == KELM_OK && !held_input_finish(in)) outcome = RunOutcome{KELM_READ_FAILED, "Error reading", 0};
  k->read_extra = in->taken - k->run->streams.bytes_taken;
  if (outcome.status != KELM_OK) return outcome;
  uint64_t unread = in->taken - (in->found ? KELM_TRAILER_SIZE : 0) - k->run->streams.read_count;
  TrailerVerdict verdict = trailer_verdict(in->found, in->trailer, unread, output.length, output.checksum);
  k->trailer_outcome = verdict.outcome;
  if (verdict.status != KELM_OK) return RunOutcome{verdict.status, verdict.message, 0};
  return outcome;
}

void object_free(kelm_run* k) { run_object_free(k); }

// One coding on a run that is not in use.
int object_coding(kelm_run* k, Direction direction, kelm_read_fn read, void* read_user, kelm_write_fn write,
                  void* write_user, uint64_t output_limit) {
  if (read == nullptr || write == nullptr) {
    streams_start(&k->run->streams, nullptr, nullptr, nullptr, nullptr);
    push_forget(k->push);
    k->last = RunOutcome{KELM_BAD_ARGUMENT, read == nullptr ? "No read callback" : "No write callback", 0};
    return KELM_BAD_ARGUMENT;
  }
  k->in_use = true;
  // The streams start afresh under any push coding begun on the run.
  push_forget(k->push);
  k->last = RunOutcome{KELM_OK, "", 0};
  k->trailer_outcome = KELM_TRAILER_UNKNOWN;
  k->read_extra = 0;
  k->written_extra = 0;
  RunOutcome outcome;
  if (!k->trailer)
    outcome = run_coding(k->run, direction, read, read_user, write, write_user, output_limit);
  else if (direction == COMPRESS)
    outcome = framed_compress(k, read, read_user, write, write_user);
  else
    outcome = framed_expand(k, read, read_user, write, write_user, output_limit);
  k->last = outcome;
  k->in_use = false;
  return outcome.status;
}

// A call from inside one of the run's callbacks would start the streams
// afresh under the coding in progress, so it is refused and touches nothing.
// A free asked for meanwhile waits for the call coding on the run.
int object_call(kelm_run* k, Direction direction, kelm_read_fn read, void* read_user, kelm_write_fn write,
                void* write_user, uint64_t output_limit) {
  if (k == nullptr) return KELM_BAD_ARGUMENT;
  if (k->in_use) return KELM_RUN_IN_USE;
  int status = object_coding(k, direction, read, read_user, write, write_user, output_limit);
  if (k->free_when_done) object_free(k);
  return status;
}

struct MemorySource {
  const uint8_t* at;
  size_t left;
};

ptrdiff_t memory_read(void* user, void* buffer, size_t capacity) {
  auto* source = static_cast<MemorySource*>(user);
  size_t n = source->left < capacity ? source->left : capacity;
  if (n != 0) memcpy(buffer, source->at, n);
  source->at += n;
  source->left -= n;
  return ptrdiff_t(n);
}

// A block of the heap that doubles as it fills.
struct MemorySink {
  uint8_t* data;
  size_t size;
  size_t capacity;
  bool refused;  // the heap refused to grow it
};

int memory_write(void* user, const void* data, size_t size) {
  auto* sink = static_cast<MemorySink*>(user);
  if (size > sink->capacity - sink->size) {
    size_t wanted = sink->capacity < 4096 ? 4096 : sink->capacity;
    while (wanted - sink->size < size) {
      if (wanted > SIZE_MAX / 2) {
        sink->refused = true;
        return 1;
      }
      wanted *= 2;
    }
    void* grown = realloc(sink->data, wanted);
    if (grown == nullptr) {
      sink->refused = true;
      return 1;
    }
    sink->data = static_cast<uint8_t*>(grown);
    sink->capacity = wanted;
  }
  memcpy(sink->data + sink->size, data, size);
  sink->size += size;
  return 0;
}

int buffer_coding(Direction direction, const void* src, size_t src_size, uint64_t max_size, void** dst,
                  size_t* dst_size) {
  if (dst != nullptr) *dst = nullptr;
  if (dst_size != nullptr) *dst_size = 0;
  if (src == nullptr && src_size != 0) return KELM_READ_FAILED;
  if (dst == nullptr || dst_size == nullptr) return KELM_WRITE_FAILED;
  kelm_run* k = kelm_run_create();
  if (k == nullptr) return KELM_OUT_OF_MEMORY;
  MemorySource source{static_cast<const uint8_t*>(src), src_size};
  MemorySink sink{};
  int status = object_coding(k, direction, memory_read, &source, memory_write, &sink, max_size);
  object_free(k);
  if (status == KELM_WRITE_FAILED && sink.refused) status = KELM_OUT_OF_MEMORY;
  *dst = sink.data;
  *dst_size = sink.size;
  return status;
}

// The caller's block as a write callback: it takes what fits and refuses
// the rest. The stream itself stops at the block's end (its output limit);
// only a trailer after it can reach the refusal.
struct BlockSink {
  uint8_t* at;
  size_t size;
  size_t capacity;
  bool over;  // a write did not fit
};

int block_write(void* user, const void* data, size_t size) {
  auto* sink = static_cast<BlockSink*>(user);
  size_t room = sink->capacity - sink->size;
  size_t n = size < room ? size : room;
  if (n != 0) memcpy(sink->at + sink->size, data, n);
  sink->size += n;
  if (n == size) return 0;
  sink->over = true;
  return 1;
}

// One coding of a block into a block on a run that is not in use; the
// arguments are checked.
int block_coding(kelm_run* k, Direction direction, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                 size_t* dst_size) {
  MemorySource source{static_cast<const uint8_t*>(src), src_size};
  BlockSink sink{static_cast<uint8_t*>(dst), 0, dst_capacity, false};
  int status = object_coding(k, direction, memory_read, &source, block_write, &sink, dst_capacity);
  if (status == KELM_WRITE_FAILED && sink.over) {
    status = KELM_OUTPUT_LIMIT;
    k->last.status = status;
    k->last.message = "Output limit reached";
  }
  *dst_size = sink.size;
  return status;
}

// The nulls the buffer calls refuse, in their order: the cause, or null
// when there is none. *status is the refusal's.
const char* block_arguments(const void* src, size_t src_size, const void* dst, size_t dst_capacity, size_t* dst_size,
                            int* status) {
  if (dst_size != nullptr) *dst_size = 0;
  *status = KELM_READ_FAILED;
  if (src == nullptr && src_size != 0) return "No input block";
  *status = KELM_WRITE_FAILED;
  if (dst == nullptr && dst_capacity != 0) return "No output block";
  if (dst_size == nullptr) return "No output size";
  *status = KELM_OK;
  return nullptr;
}

int block_call(Direction direction, const void* src, size_t src_size, void* dst, size_t dst_capacity,
               size_t* dst_size) {
  int refused;
  if (block_arguments(src, src_size, dst, dst_capacity, dst_size, &refused) != nullptr) return refused;
  kelm_run* k = kelm_run_create();
  if (k == nullptr) return KELM_OUT_OF_MEMORY;
  int status = block_coding(k, direction, src, src_size, dst, dst_capacity, dst_size);
  object_free(k);
  return status;
}

// On a kept run a refused argument is the run's outcome, as a null callback
// is: its counters 0, its message naming the block.
int block_object_call(kelm_run* k, Direction direction, const void* src, size_t src_size, void* dst,
                      size_t dst_capacity, size_t* dst_size) {
  if (k == nullptr) return KELM_BAD_ARGUMENT;
  if (k->in_use) return KELM_RUN_IN_USE;
  int refused;
  const char* cause = block_arguments(src, src_size, dst, dst_capacity, dst_size, &refused);
  if (cause != nullptr) {
    streams_start(&k->run->streams, nullptr, nullptr, nullptr, nullptr);
    k->read_extra = 0;
    k->written_extra = 0;
    k->trailer_outcome = KELM_TRAILER_UNKNOWN;
    k->last = RunOutcome{refused, cause, 0};
    return refused;
  }
  int status = block_coding(k, direction, src, src_size, dst, dst_capacity, dst_size);
  if (k->free_when_done) object_free(k);
  return status;
}

}  // namespace

void run_object_free(kelm_run* k) {
  push_free(k->push);
  run_delete(k->run);
  free(k);
}

RunOutcome run_compress(Run* run, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  return run_coding(run, COMPRESS, read, read_user, write, write_user, UINT64_MAX);
}

RunOutcome run_expand(Run* run, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user,
                      uint64_t output_limit) {
  return run_coding(run, EXPAND, read, read_user, write, write_user, output_limit);
}

}  // namespace kelm

extern "C" {

kelm_run* kelm_run_create(void) {
  auto* k = static_cast<kelm_run*>(calloc(1, sizeof(kelm_run)));
  if (k == nullptr) return nullptr;
  k->run = run_new();
  if (k->run == nullptr) {
    free(k);
    return nullptr;
  }
  k->last = RunOutcome{KELM_OK, "", 0};
  return k;
}

void kelm_run_free(kelm_run* k) {
  if (k == nullptr) return;
  if (k->in_use) {
    k->free_when_done = true;
    return;
  }
  object_free(k);
}

void kelm_run_set_progress(kelm_run* k, kelm_progress_fn progress, void* user) {
  if (k == nullptr) return;
  k->run->streams.progress = progress;
  k->run->streams.progress_check = nullptr;
  k->run->streams.progress_user = user;
}

void kelm_run_set_progress_check(kelm_run* k, kelm_progress_check_fn check, void* user) {
  if (k == nullptr) return;
  k->run->streams.progress = nullptr;
  k->run->streams.progress_check = check;
  k->run->streams.progress_user = user;
}

int kelm_run_compress(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  return object_call(k, COMPRESS, read, read_user, write, write_user, UINT64_MAX);
}

int kelm_run_expand(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  return object_call(k, EXPAND, read, read_user, write, write_user, UINT64_MAX);
}

int kelm_run_expand_limited(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user,
                            unsigned long long max_size) {
  return object_call(k, EXPAND, read, read_user, write, write_user, max_size);
}

const char* kelm_run_message(const kelm_run* k) { return k == nullptr ? "No run object" : k->last.message; }
unsigned long long kelm_run_bytes_read(const kelm_run* k) {
  return k == nullptr ? 0 : k->run->streams.bytes_taken + k->read_extra;
}
unsigned long long kelm_run_bytes_written(const kelm_run* k) {
  return k == nullptr ? 0 : k->run->streams.bytes_given + k->written_extra;
}
unsigned long long kelm_run_bits_coded(const kelm_run* k) { return k == nullptr ? 0 : k->last.bits_coded; }

void kelm_run_set_trailer(kelm_run* k, int on) {
  if (k != nullptr) k->trailer = on != 0;
}
int kelm_run_trailer_checked(const kelm_run* k) {
  if (k == nullptr) return 0;
  int outcome = k->trailer_outcome;
  return outcome == KELM_TRAILER_MATCHED || outcome == KELM_TRAILER_LENGTH_MISMATCH ||
                 outcome == KELM_TRAILER_CHECKSUM_MISMATCH
             ? 1
             : 0;
}
int kelm_run_trailer_outcome(const kelm_run* k) { return k == nullptr ? KELM_TRAILER_UNKNOWN : k->trailer_outcome; }

uint32_t kelm_checksum(uint32_t crc, const void* data, size_t size) {
  if (data == nullptr) return crc;
  return checksum_update(crc, static_cast<const uint8_t*>(data), size);
}

int kelm_trailer_read(const void* bytes, unsigned long long* length, uint32_t* checksum) {
  uint64_t read_length;
  uint32_t read_checksum;
  if (bytes == nullptr || !trailer_get(static_cast<const uint8_t*>(bytes), &read_length, &read_checksum)) return 0;
  if (length != nullptr) *length = read_length;
  if (checksum != nullptr) *checksum = read_checksum;
  return 1;
}

void kelm_trailer_write(void* bytes, unsigned long long length, uint32_t checksum) {
  if (bytes != nullptr) trailer_put(static_cast<uint8_t*>(bytes), length, checksum);
}

// A null callback is refused before the run's tables are allocated.
int kelm_compress_stream(kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  if (read == nullptr || write == nullptr) return KELM_BAD_ARGUMENT;
  kelm_run* k = kelm_run_create();
  if (k == nullptr) return KELM_OUT_OF_MEMORY;
  int status = object_coding(k, COMPRESS, read, read_user, write, write_user, UINT64_MAX);
  object_free(k);
  return status;
}

int kelm_expand_stream(kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  if (read == nullptr || write == nullptr) return KELM_BAD_ARGUMENT;
  kelm_run* k = kelm_run_create();
  if (k == nullptr) return KELM_OUT_OF_MEMORY;
  int status = object_coding(k, EXPAND, read, read_user, write, write_user, UINT64_MAX);
  object_free(k);
  return status;
}

int kelm_compress_buffer(const void* src, size_t src_size, void** dst, size_t* dst_size) {
  return buffer_coding(COMPRESS, src, src_size, UINT64_MAX, dst, dst_size);
}

int kelm_expand_buffer(const void* src, size_t src_size, size_t max_size, void** dst, size_t* dst_size) {
  return buffer_coding(EXPAND, src, src_size, max_size, dst, dst_size);
}

void kelm_free(void* p) { free(p); }

int kelm_compress_into(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size) {
  return block_call(COMPRESS, src, src_size, dst, dst_capacity, dst_size);
}

int kelm_expand_into(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size) {
  return block_call(EXPAND, src, src_size, dst, dst_capacity, dst_size);
}

int kelm_run_compress_into(kelm_run* k, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                           size_t* dst_size) {
  return block_object_call(k, COMPRESS, src, src_size, dst, dst_capacity, dst_size);
}

int kelm_run_expand_into(kelm_run* k, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                         size_t* dst_size) {
  return block_object_call(k, EXPAND, src, src_size, dst, dst_capacity, dst_size);
}

const char* kelm_status_message(int status) {
  switch (status) {
    case KELM_OK:
      return "success";
    case KELM_DAMAGED_INPUT:
      return "damaged input";
    case KELM_OUT_OF_MEMORY:
      return "out of memory";
    case KELM_INPUT_TOO_LARGE:
      return "input too large";
    case KELM_OUTPUT_LIMIT:
      return "output limit reached";
    case KELM_READ_FAILED:
      return "read failed";
    case KELM_WRITE_FAILED:
      return "write failed";
    case KELM_BAD_ARGUMENT:
      return "bad argument";
    case KELM_RUN_IN_USE:
      return "run in use";
    case KELM_LENGTH_MISMATCH:
      return "length mismatch";
    case KELM_CHECKSUM_MISMATCH:
      return "checksum mismatch";
    case KELM_CANCELLED:
      return "cancelled";
    case KELM_NEED_INPUT:
      return "more input needed";
    case KELM_NEED_OUTPUT:
      return "more output room needed";
    default:
      return "unknown status";
  }
}

const char* kelm_version(void) { return VERSION; }

}  // extern "C"
