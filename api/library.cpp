// The library's entry points, the checks of their arguments and the driver
// of a callback run: each run is one call on one run object, and every
// failure inside it comes back as a status.
#include "include/kelm.h"

#include <cstdlib>

#include "api/push.h"
#include "api/run_coding.h"
#include "api/run_object.h"
#include "api/sinks.h"
#include "api/trailer.h"
#include "kelm_version.h"
#include "model/coding.h"
#include "model/run.h"
#include "stream/checksum.h"
#include "stream/failure.h"
#include "stream/streams.h"

using namespace kelm;

namespace kelm::inline internal {

namespace {

constexpr const char* VERSION = KELM_VERSION_TEXT;

enum Direction { COMPRESS, EXPAND };

struct LibraryStep {
  Run* run;
  Direction direction;
  uint64_t bits;  // compressing: of the stream, before its last byte is padded
};

int library_step(void* user) {
  auto* c = static_cast<LibraryStep*>(user);
  StreamState* s = &c->run->streams;
  if (c->direction == COMPRESS) {
    coding_compress(c->run);
    c->bits = bits_written(s);
    bits_finish(s);
  } else {
    coding_expand(c->run);
    streams_drain(s);
  }
  return KELM_OK;
}

RunOutcome run_coding(Run* run, Direction direction, kelm_read_fn read, void* read_user, kelm_write_fn write,
                      void* write_user, uint64_t output_limit) {
  StreamState* s = &run->streams;
  streams_start(s, read, read_user, write, write_user);
  streams_limit_output(s, output_limit);
  LibraryStep step{run, direction, 0};
  RunFailure failure;
  if (run_catch(library_step, &step, &failure) == KELM_OK) return RunOutcome{KELM_OK, "", step.bits};
  uint64_t bits = direction == COMPRESS ? bits_written(s) : 0;
  // What was coded before the failure is the caller's: for a damaged file it
  // is what can be saved of it.
  streams_drain_after_failure(s);
  return RunOutcome{failure.status, failure.message, bits};
}

// The work is in run_object_free, which stands outside the unnamed namespace because the push
// calls also free a run with it.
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
  // The streams start afresh under any push coding begun on the run.
  push_forget(k->push);
  k->last = RunOutcome{KELM_OK, "", 0};
  k->trailer_outcome = KELM_TRAILER_UNKNOWN;
  k->members = 0;
  k->member_offset = 0;
  k->read_extra = 0;
  k->written_extra = 0;
  CallerCallbacks callbacks{read, read_user, write, write_user, false, false};
  RunOutcome outcome;
  bool framed = k->trailer || (direction == EXPAND && k->joined);
  if (!framed)
    outcome =
        run_coding(k->run, direction, sinks_caller_read, &callbacks, sinks_caller_write, &callbacks, output_limit);
  else if (direction == COMPRESS)
    outcome = trailer_compress(k, sinks_caller_read, &callbacks, sinks_caller_write, &callbacks);
  else
    outcome =
        trailer_expand(k, sinks_caller_read, &callbacks, sinks_caller_write, &callbacks, output_limit, !k->trailer);
  if (callbacks.read_threw && outcome.status == KELM_READ_FAILED)
    outcome.message = "The read callback threw an exception";
  if (callbacks.write_threw && outcome.status == KELM_WRITE_FAILED)
    outcome.message = "The write callback threw an exception";
  k->last = outcome;
  return outcome.status;
}

// A call from inside one of the run's callbacks would start the streams
// afresh under the coding in progress, so it is refused and touches nothing.
// A free asked for meanwhile waits for the call coding on the run.
int object_call(kelm_run* k, Direction direction, kelm_read_fn read, void* read_user, kelm_write_fn write,
                void* write_user, uint64_t output_limit) {
  if (k == nullptr) return KELM_BAD_ARGUMENT;
  if (!run_object_enter(k)) return KELM_RUN_IN_USE;
  int status = object_coding(k, direction, read, read_user, write, write_user, output_limit);
  run_object_leave(k);
  return status;
}

// One coding on a run of its own. A null callback is refused before the
// run's tables are allocated.
int stream_call(Direction direction, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  if (read == nullptr || write == nullptr) return KELM_BAD_ARGUMENT;
  kelm_run* k = kelm_run_create();
  if (k == nullptr) return KELM_OUT_OF_MEMORY;
  int status = object_coding(k, direction, read, read_user, write, write_user, UINT64_MAX);
  object_free(k);
  return status;
}

int buffer_coding(Direction direction, const void* src, size_t src_size, uint64_t max_size, void** dst,
                  size_t* dst_size) {
  if (dst != nullptr) *dst = nullptr;
  if (dst_size != nullptr) *dst_size = 0;
  if (src == nullptr && src_size != 0) return KELM_READ_FAILED;
  if (dst == nullptr || dst_size == nullptr) return KELM_WRITE_FAILED;
  kelm_run* k = kelm_run_create();
  if (k == nullptr) return KELM_OUT_OF_MEMORY;
  BlockSource source{static_cast<const uint8_t*>(src), src_size};
  HeapSink sink{};
  int status = object_coding(k, direction, sinks_block_read, &source, sinks_heap_write, &sink, max_size);
  object_free(k);
  if (status == KELM_WRITE_FAILED && sink.refused) status = KELM_OUT_OF_MEMORY;
  *dst = sink.data;
  *dst_size = sink.size;
  return status;
}

// One coding of a block into a block on a run that is not in use; the
// arguments are checked.
int block_coding(kelm_run* k, Direction direction, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                 size_t* dst_size) {
  BlockSource source{static_cast<const uint8_t*>(src), src_size};
  BlockSink sink{static_cast<uint8_t*>(dst), 0, dst_capacity, false};
  int status = object_coding(k, direction, sinks_block_read, &source, sinks_block_write, &sink, dst_capacity);
  // The stream itself stops at the block's end (its output limit); only a
  // trailer after it can reach the sink's refusal.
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
  // A null block is accepted when its size is 0, for the input here and for the output below.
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
  // The arguments are checked before the run is created, so a refusal allocates nothing. The
  // cause's text is dropped, as there is no kept run to hold it.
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
  if (!run_object_enter(k)) return KELM_RUN_IN_USE;
  int refused;
  const char* cause = block_arguments(src, src_size, dst, dst_capacity, dst_size, &refused);
  if (cause != nullptr) {
    streams_start(&k->run->streams, nullptr, nullptr, nullptr, nullptr);
    k->read_extra = 0;
    k->written_extra = 0;
    k->trailer_outcome = KELM_TRAILER_UNKNOWN;
    k->members = 0;
    k->member_offset = 0;
    k->last = RunOutcome{refused, cause, 0};
    run_object_leave(k);
    return refused;
  }
  int status = block_coding(k, direction, src, src_size, dst, dst_capacity, dst_size);
  run_object_leave(k);
  return status;
}

}  // namespace

// Owns the teardown of the whole object: the push state, which may be null, then the run, then k
// itself. No member of k can be read after this.
void run_object_free(kelm_run* k) {
  push_free(k->push);
  run_delete(k->run);
  free(k);
}

// Works on a bare Run, with no trailer, in-use guard or stored outcome; the result is only in the
// value returned.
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
  // Zeroed memory is the starting state: no push coding, the trailer off, and neither in use nor
  // marked for freeing.
  auto* k = static_cast<kelm_run*>(calloc(1, sizeof(kelm_run)));
  if (k == nullptr) return nullptr;
  k->run = run_new();
  if (k->run == nullptr) {
    free(k);
    return nullptr;
  }
  // Gives the message a real empty string in place of the null that calloc left, so
  // kelm_run_message has text to return before the first coding.
  k->last = RunOutcome{KELM_OK, "", 0};
  return k;
}

void kelm_run_free(kelm_run* k) {
  if (k == nullptr) return;
  if (k->in_use.load(std::memory_order_acquire)) {
    k->free_when_done = true;
    return;
  }
  object_free(k);
}

void kelm_run_set_progress(kelm_run* k, kelm_progress_fn progress, void* user) {
  if (k != nullptr) streams_set_progress(&k->run->streams, progress, nullptr, user);
}

void kelm_run_set_progress_check(kelm_run* k, kelm_progress_check_fn check, void* user) {
  if (k != nullptr) streams_set_progress(&k->run->streams, nullptr, check, user);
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
// read_extra is filled in only after a framed expansion's stream has ended, so a count asked for
// from a callback leaves out the bytes held back for the trailer.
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
void kelm_run_set_joined(kelm_run* k, int on) {
  if (k != nullptr) k->joined = on != 0;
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
unsigned long long kelm_run_member_count(const kelm_run* k) { return k == nullptr ? 0 : k->members; }
unsigned long long kelm_run_member_offset(const kelm_run* k) { return k == nullptr ? 0 : k->member_offset; }

// Can be chained over pieces: start from 0 and pass each result as the crc of the next piece. Null
// data leaves the value as it was.
uint32_t kelm_checksum(uint32_t crc, const void* data, size_t size) {
  if (data == nullptr) return crc;
  return checksum_update(crc, static_cast<const uint8_t*>(data), size);
}

// The bytes must hold KELM_TRAILER_SIZE bytes. The values are read into locals first, so either
// output may be null and both are left untouched when 0 is returned.
int kelm_trailer_read(const void* bytes, unsigned long long* length, uint32_t* checksum) {
  uint64_t read_length;
  uint32_t read_checksum;
  if (bytes == nullptr || !trailer_get(static_cast<const uint8_t*>(bytes), &read_length, &read_checksum)) return 0;
  if (length != nullptr) *length = read_length;
  if (checksum != nullptr) *checksum = read_checksum;
  return 1;
}

// The block must have room for KELM_TRAILER_SIZE bytes.
void kelm_trailer_write(void* bytes, unsigned long long length, uint32_t checksum) {
  if (bytes != nullptr) trailer_put(static_cast<uint8_t*>(bytes), length, checksum);
}

int kelm_compress_stream(kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  return stream_call(COMPRESS, read, read_user, write, write_user);
}

int kelm_expand_stream(kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  return stream_call(EXPAND, read, read_user, write, write_user);
}

int kelm_compress_buffer(const void* src, size_t src_size, void** dst, size_t* dst_size) {
  return buffer_coding(COMPRESS, src, src_size, UINT64_MAX, dst, dst_size);
}

// max_size limits the restored bytes. Those restored before a failure are still handed over in
// *dst.
int kelm_expand_buffer(const void* src, size_t src_size, size_t max_size, void** dst, size_t* dst_size) {
  return buffer_coding(EXPAND, src, src_size, max_size, dst, dst_size);
}

// Releases blocks from the buffer calls with the same heap that grew them, which matters when the
// caller is linked to another C runtime. Null is accepted.
void kelm_free(void* p) { free(p); }

int kelm_compress_into(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size) {
  return block_call(COMPRESS, src, src_size, dst, dst_capacity, dst_size);
}

int kelm_expand_into(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size) {
  return block_call(EXPAND, src, src_size, dst, dst_capacity, dst_size);
}

// With the run's trailer option on, the output needs KELM_TRAILER_SIZE bytes beyond
// kelm_compress_bound, which counts the stream alone.
int kelm_run_compress_into(kelm_run* k, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                           size_t* dst_size) {
  return block_object_call(k, COMPRESS, src, src_size, dst, dst_capacity, dst_size);
}

int kelm_run_expand_into(kelm_run* k, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                         size_t* dst_size) {
  return block_object_call(k, EXPAND, src, src_size, dst, dst_capacity, dst_size);
}

// A fixed text for each status, needing no run; kelm_run_message gives the cause for one run. The
// two "needed" statuses come from push calls that can go on, and are not failures.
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
