// The two streams of a run: the byte stream (uncompressed data) and the bit
// stream (compressed data, packed least significant bit first), each on a
// caller's read or write callback through a buffer of the run, and the
// progress report every 32768 bytes.
#pragma once

#include <cassert>
#include <cstdint>

#include "include/kelm.h"

namespace kelm::inline internal {

// The progress report comes every 32768 bytes.
constexpr uint64_t PROGRESS_MASK = 0x7FFF;

// Bytes moved per callback call, at most.
constexpr uint32_t STREAM_BUFFER = 1u << 16;

struct StreamState {
  kelm_read_fn read;
  void* read_user;
  kelm_write_fn write;
  void* write_user;
  kelm_progress_fn progress;  // null: no report
  kelm_progress_check_fn progress_check;  // null: none; set only while progress is null
  void* progress_user;
  // Writing: the bits not yet in a whole byte. Reading: the bits loaded and
  // not yet taken. The oldest is the highest of the low bit_count bits.
  uint64_t bit_buffer;
  int32_t bit_count;
  uint64_t read_count;     // bytes the coder has taken: byte_get calls, bit stream bytes loaded
  uint64_t write_count;    // byte_put calls
  uint64_t bits_past_end;  // bits asked for past the end of the bit stream
  uint64_t bytes_taken;    // from the read callback
  uint64_t bytes_given;    // to the write callback
  uint64_t output_limit;   // bytes the write callback may receive in all
  uint32_t in_at;          // next unread byte of in_data
  uint32_t in_end;         // bytes in in_data
  bool in_ended;           // the read callback said it has no more
  bool write_failed;       // the write callback refused: nothing more goes to it
  uint32_t out_used;       // bytes waiting in out_data
  uint32_t out_given;      // of those, bytes a caller's block has had already (see streams_give_bits)
  uint8_t in_data[STREAM_BUFFER];
  uint8_t out_data[STREAM_BUFFER];
};

// Forgets everything of an earlier run and takes the callbacks of this one;
// either side may be null for a run that only reads or only writes. The
// progress report stays as it was set.
void streams_start(StreamState* s, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user);

// The next stream of the same input, `offset` bytes into it, on the same
// callbacks and output: the bits and the buffered input of the last one
// are forgotten, and `given_back` bytes the read callback gave (those the
// coder loaded past its stream's end and those it never loaded, which the
// caller gives again or skips) are no longer counted as read.
void streams_restart_reading(StreamState* s, uint64_t offset, uint64_t given_back);

// The report, or the check (at most one of them non-null), for this run and
// the next ones.
void streams_set_progress(StreamState* s, kelm_progress_fn progress, kelm_progress_check_fn check, void* user);
// The most bytes the write callback may receive in this run, after
// streams_start (which lifts the limit).
inline void streams_limit_output(StreamState* s, uint64_t limit) { s->output_limit = limit; }

// Refills in_data from the read callback: false at the end of the input.
bool streams_fill(StreamState* s);
// Gives every whole byte waiting to the write callback.
void streams_drain(StreamState* s);
// The report, or the check that may stop the run there with KELM_CANCELLED.
void streams_progress(const StreamState* s, uint64_t count);
// After a failure: what was coded before it is the caller's. A drain that
// fails in turn leaves the first failure as the cause.
void streams_drain_after_failure(StreamState* s);

// The caller-block side, for a coding whose caller hands it input and
// output room in pieces: the stream takes the caller's input a block at a
// time, and its output goes to the caller's block from out_data, the
// callbacks only carrying what could not wait there.

// Bytes of in_data not yet read.
inline uint32_t streams_in_pending(const StreamState* s) { return s->in_end - s->in_at; }
// Takes up to STREAM_BUFFER bytes at `data` as the next input, counted as
// read from the caller; in_data must be all read. The bytes taken.
size_t streams_take(StreamState* s, const uint8_t* data, size_t size);
// Bytes waiting in out_data, given or not.
inline uint32_t streams_out_used(const StreamState* s) { return s->out_used; }
// Bytes waiting in out_data that no caller's block has had.
inline uint32_t streams_out_pending(const StreamState* s) { return s->out_used - s->out_given; }
// Gives up to `room` waiting bytes of the bit stream to the caller's block
// at `to`: the buffer counts as drained once it is given out whole, and a
// drain before that passes on only the bytes the caller has not had. The
// bytes given.
size_t streams_give_bits(StreamState* s, uint8_t* to, size_t room);
// Gives up to `room` restored bytes to the caller's block at `to`, counted
// as given at once, never past `limit` bytes in all: those after it are
// dropped. The bytes given.
size_t streams_give_bytes(StreamState* s, uint8_t* to, size_t room, uint64_t limit);

// The next byte of the input (0 to 255), or -1 at its end.
inline int byte_get(StreamState* s) {
  uint64_t n = s->read_count++;
  if ((n & PROGRESS_MASK) == 0) streams_progress(s, n + 1);
  if (s->in_at == s->in_end && !streams_fill(s)) return -1;
  return s->in_data[s->in_at++];
}

// The byte byte_get gives next if it is buffered already, or -1: a look
// ahead that reads nothing in.
inline int byte_peek(const StreamState* s) { return s->in_at != s->in_end ? s->in_data[s->in_at] : -1; }

inline void byte_put(StreamState* s, int byte) {
  uint64_t n = s->write_count++;
  if ((n & PROGRESS_MASK) == 0) streams_progress(s, s->read_count);
  s->out_data[s->out_used++] = uint8_t(byte);
  if (s->out_used == STREAM_BUFFER) streams_drain(s);
}

// 1 or 0 for the next bit of the bit stream, or -1 when it has no more.
int bit_get(StreamState* s);

void bits_flush(StreamState* s);

// The low `count` bits of value (0 to 32), the most significant first: the
// same stream as that many bit_put calls.
inline void bits_put(StreamState* s, uint64_t value, int count) {
  assert(count >= 0 && count <= 32 && (value >> count) == 0);
  s->bit_buffer = s->bit_buffer << count | value;
  s->bit_count += count;
  if (s->bit_count >= 8) bits_flush(s);
}

inline void bit_put(StreamState* s, int bit) { bits_put(s, bit != 0, 1); }

// `count` copies of one bit, any number.
void bits_put_run(StreamState* s, int bit, uint64_t count);

void bits_refill(StreamState* s, int count);

// The next `count` bits (0 to 31), the first in the most significant place:
// the same as that many bit_get calls, except that past the end of the stream
// the missing bits read as 0. Each of them counts in bits_past_end.
inline uint32_t bits_get(StreamState* s, int count) {
  assert(count >= 0 && count <= 31);
  if (s->bit_count < count) bits_refill(s, count);
  s->bit_count -= count;
  return uint32_t(s->bit_buffer >> s->bit_count) & uint32_t((uint64_t(1) << count) - 1);
}

// The bits of the compressed stream written so far, the partial byte
// included.
inline uint64_t bits_written(const StreamState* s) {
  return (s->bytes_given + s->out_used) * 8 + uint64_t(s->bit_count);
}

// Reading: the bits of the compressed stream the coder has taken, those
// read as 0 past its end included.
inline uint64_t bits_taken(const StreamState* s) {
  return s->read_count * 8 + s->bits_past_end - uint64_t(s->bit_count);
}

// Ends the bit stream: the last byte's unused low places are zeros.
void bits_finish(StreamState* s);

}  // namespace kelm
