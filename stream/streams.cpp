#include "stream/streams.h"

#include <array>
#include <cstring>

#include "stream/failure.h"

namespace kelm::inline internal {

void streams_start(StreamState* s, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  kelm_progress_fn progress = s->progress;
  kelm_progress_check_fn progress_check = s->progress_check;
  void* progress_user = s->progress_user;
  // The buffers' contents need no clearing: only what the counts cover is read.
  size_t head = offsetof(StreamState, in_data);
  memset(static_cast<void*>(s), 0, head);
  s->read = read;
  s->read_user = read_user;
  s->write = write;
  s->write_user = write_user;
  s->progress = progress;
  s->progress_check = progress_check;
  s->progress_user = progress_user;
  s->output_limit = UINT64_MAX;
}

void streams_restart_reading(StreamState* s, uint64_t offset, uint64_t given_back) {
  s->bit_buffer = 0;
  s->bit_count = 0;
  s->bits_past_end = 0;
  s->read_count = offset;
  s->in_at = 0;
  s->in_end = 0;
  s->in_ended = false;
  s->bytes_taken -= given_back;
}

void streams_set_progress(StreamState* s, kelm_progress_fn progress, kelm_progress_check_fn check, void* user) {
  s->progress = progress;
  s->progress_check = check;
  s->progress_user = user;
}

// Stopping here goes the way of any other failure: the run unwinds to its
// caller, which writes out what was coded before this byte. A report that
// throws stops the run as a check asking it to would, so that the exception
// never leaves the run marked in use.
void streams_progress(const StreamState* s, uint64_t count) {
  bool stop = false;
  try {
    if (s->progress != nullptr)
      s->progress(s->progress_user, count);
    else if (s->progress_check != nullptr)
      stop = s->progress_check(s->progress_user, count) != 0;
  }
  KELM_PASS_CANCELLATION
  catch (...) {
    run_fail(KELM_CANCELLED, "The progress callback threw an exception");
  }
  if (stop) run_fail(KELM_CANCELLED, "Cancelled");
}

bool streams_fill(StreamState* s) {
  if (s->in_ended) return false;
  ptrdiff_t got = s->read(s->read_user, s->in_data, STREAM_BUFFER);
  if (got < 0) {
    s->in_ended = true;
    run_fail(KELM_READ_FAILED, "Error reading");
  }
  // A callback claiming more than it was given room for has lost track of
  // its bytes: what the buffer holds past its last fill would be coded as
  // data.
  if (size_t(got) > STREAM_BUFFER) {
    s->in_ended = true;
    run_fail(KELM_READ_FAILED, "Read returned more than its capacity");
  }
  if (got == 0) {
    s->in_ended = true;
    return false;
  }
  s->in_at = 0;
  s->in_end = uint32_t(got);
  s->bytes_taken += uint64_t(got);
  return true;
}

void streams_drain(StreamState* s) {
  uint32_t size = s->out_used;
  if (size == 0 || s->write_failed) return;
  uint32_t given = s->out_given;
  s->out_used = 0;
  s->out_given = 0;
  uint64_t room = s->output_limit - s->bytes_given;
  bool over = size > room;
  if (over) size = uint32_t(room);
  if (size > given && s->write(s->write_user, s->out_data + given, size - given) != 0) {
    s->write_failed = true;
    run_fail(KELM_WRITE_FAILED, "Error writing");
  }
  s->bytes_given += size;
  if (over) {
    s->write_failed = true;
    run_fail(KELM_OUTPUT_LIMIT, "Output limit reached");
  }
}

static int streams_drain_step(void* s) {
  streams_drain(static_cast<StreamState*>(s));
  return KELM_OK;
}

void streams_drain_after_failure(StreamState* s) {
  RunFailure ignored;
  run_catch(streams_drain_step, s, &ignored);
}

size_t streams_take(StreamState* s, const uint8_t* data, size_t size) {
  assert(s->in_at == s->in_end);
  size_t n = size < STREAM_BUFFER ? size : STREAM_BUFFER;
  memcpy(s->in_data, data, n);
  s->in_at = 0;
  s->in_end = uint32_t(n);
  s->bytes_taken += n;
  return n;
}

size_t streams_give_bits(StreamState* s, uint8_t* to, size_t room) {
  size_t n = s->out_used - s->out_given;
  if (n > room) n = room;
  if (n != 0) memcpy(to, s->out_data + s->out_given, n);
  s->out_given += uint32_t(n);
  if (s->out_given == s->out_used) {
    s->bytes_given += s->out_used;
    s->out_used = 0;
    s->out_given = 0;
  }
  return n;
}

size_t streams_give_bytes(StreamState* s, uint8_t* to, size_t room, uint64_t limit) {
  size_t n = s->out_used - s->out_given;
  if (n > room) n = room;
  uint64_t allowed = limit - s->bytes_given;
  if (n > allowed) n = size_t(allowed);
  if (n != 0) memcpy(to, s->out_data + s->out_given, n);
  s->out_given += uint32_t(n);
  s->bytes_given += n;
  if (s->bytes_given == limit) s->out_given = s->out_used;
  if (s->out_given == s->out_used) {
    s->out_used = 0;
    s->out_given = 0;
  }
  return n;
}

// Bit order flips between the coder, which works from the most significant
// bit down, and the file, which packs each byte from its least significant
// bit up.
static constexpr auto BIT_REVERSED = [] {
  std::array<uint8_t, 256> table{};
  for (int v = 0; v < 256; v++)
    for (int k = 0; k < 8; k++)
      if ((v >> k) & 1) table[v] |= uint8_t(0x80 >> k);
  return table;
}();

void bits_flush(StreamState* s) {
  for (; s->bit_count >= 8; s->bit_count -= 8) {
    s->out_data[s->out_used++] = BIT_REVERSED[(s->bit_buffer >> (s->bit_count - 8)) & 0xFF];
    if (s->out_used == STREAM_BUFFER) streams_drain(s);
  }
}

void bits_put_run(StreamState* s, int bit, uint64_t count) {
  for (; count >= 32; count -= 32) bits_put(s, bit != 0 ? 0xFFFFFFFFu : 0, 32);
  bits_put(s, bit != 0 ? (uint64_t(1) << count) - 1 : 0, int(count));
}

void bits_finish(StreamState* s) {
  if (s->bit_count > 0) {
    bits_put(s, 0, 8 - s->bit_count);
    s->bit_buffer = 0;
  }
  streams_drain(s);
}

// The next byte of the stream into the buffer: false at its end.
static bool bits_load(StreamState* s) {
  if (s->in_at == s->in_end && !streams_fill(s)) return false;
  s->bit_buffer = s->bit_buffer << 8 | BIT_REVERSED[s->in_data[s->in_at++]];
  s->bit_count += 8;
  s->read_count++;
  return true;
}

// Bytes are loaded one at a time and only when their first bit is wanted, so
// that read_count, which the progress report gives, is the same as for a
// reader taking single bits.
void bits_refill(StreamState* s, int count) {
  while (s->bit_count < count) {
    if (!bits_load(s)) {
      int missing = count - s->bit_count;
      s->bits_past_end += uint64_t(missing);
      s->bit_buffer <<= missing;
      s->bit_count = count;
      return;
    }
  }
}

int bit_get(StreamState* s) {
  if (s->bit_count == 0 && !bits_load(s)) {
    s->bits_past_end++;
    return -1;
  }
  s->bit_count--;
  return int(s->bit_buffer >> s->bit_count) & 1;
}

}  // namespace kelm
