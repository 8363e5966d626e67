// Push codings: the caller hands the run its input and its output room in
// pieces, and each call codes as much as both allow through the same byte
// steps as the callback calls, so the bytes are the same whatever the
// pieces. Neither walk stops inside a byte: the compressor codes a byte
// only once it holds it, the expander only once it holds the most input
// that byte can load (coding_decode_need) or the input has ended, so the
// decoder never meets the end of what it holds before the end of the input.
#include "api/push.h"

#include <cstdlib>
#include <cstring>

#include "api/run_object.h"
#include "api/trailer.h"
#include "include/kelm.h"
#include "model/coding.h"
#include "model/run.h"
#include "stream/checksum.h"
#include "stream/failure.h"
#include "stream/streams.h"

namespace kelm::inline internal {

enum PushMode : uint8_t { PUSH_NONE, PUSH_COMPRESS, PUSH_EXPAND };

// Room for the most one byte can load, the trailer held back behind it, and
// a stream buffer more, so that the decoder goes on for a while between
// refills instead of a byte or two at a time.
constexpr uint32_t HOLD_CAPACITY = CODING_MOST_NEED + KELM_TRAILER_SIZE + STREAM_BUFFER;
// With the bytes last given to the stream kept before the pending ones (its
// buffer may hold them unread at a member's end) and HELD_KEPT before those.
constexpr uint32_t HOLD_BLOCK = HOLD_CAPACITY + STREAM_BUFFER + HELD_KEPT;

// The result of a coding still going; any other is what every later call returns.
constexpr int PUSH_GOING = -1;

struct PushState {
  PushMode mode;
  bool framed;         // the run's trailer option, as it was at the begin (expanding: or its joined option)
  bool plain;          // expanding: the joined option without the trailer's (see trailer_expand)
  bool ended;          // KELM_FINISH given and every byte of the caller's input taken
  bool started;        // expanding: the coder's first 16 bits are in
  bool coded;          // the stream's end is coded (compressing) or decoded (expanding)
  bool starved;        // the decoder asked for input its need did not cover
  bool spill_refused;  // the heap refused to grow the spill
  bool found;          // expanding framed: the input ended in a trailer, now in `trailer` (and the hold's last bytes)
  bool looking;        // expanding framed: a member's stream is restored, what follows it not yet known
  bool last;           // expanding framed: that member is the last
  int result;
  uint64_t limit;      // of the restored bytes
  uint64_t taken;      // from the caller's input
  uint64_t length;     // framed: of the input taken (compressing) or the output given (expanding)
  uint32_t checksum;
  uint64_t bits;       // compressing: of the whole stream, once its end is coded
  // Compressing: output that left the stream's buffer before the caller
  // took it (the end of the stream, a byte whose bits could pass a whole
  // buffer, what a failure leaves) and the trailer; older than what the
  // buffer holds.
  uint8_t* spill;
  size_t spill_at, spill_end, spill_capacity;
  // Expanding: input taken from the caller and not yet in the stream's
  // buffer, after the last `hold_given` bytes given to it and HELD_KEPT
  // before those.
  uint8_t* hold;
  uint32_t hold_at, hold_end, hold_given;
  uint64_t member_end, member_loaded;  // of the member's stream, once restored: offsets from hold_at
  uint32_t member_look;                // the bytes from hold_at that tell what follows it
  uint8_t trailer[KELM_TRAILER_SIZE];
};

void push_forget(PushState* p) {
  if (p != nullptr) p->mode = PUSH_NONE;
}

void push_free(PushState* p) {
  if (p == nullptr) return;
  free(p->spill);
  free(p->hold);
  free(p);
}

namespace {

size_t least(size_t a, size_t b) { return a < b ? a : b; }

// What of the hold the decoder may have: all but the last KELM_TRAILER_SIZE
// bytes of a framed input until it has ended.
uint32_t hold_ready(const PushState* p) {
  uint32_t pending = p->hold_end - p->hold_at;
  bool holds = p->framed && !p->plain && (!p->ended || p->found);
  uint32_t back = holds ? uint32_t(least(pending, KELM_TRAILER_SIZE)) : 0;
  return pending - back;
}

// The stream's read callback: the hold, then the end once the input has
// ended. Running dry before that would be a need computed too small; it
// fails the run rather than code a wrong end.
ptrdiff_t push_read(void* user, void* buffer, size_t capacity) {
  auto* p = static_cast<PushState*>(user);
  size_t n = least(hold_ready(p), capacity);
  if (n == 0) {
    if (p->ended) return 0;
    p->starved = true;
    return -1;
  }
  memcpy(buffer, p->hold + p->hold_at, n);
  p->hold_at += uint32_t(n);
  p->hold_given = uint32_t(n);
  return ptrdiff_t(n);
}

bool spill_append(PushState* p, const uint8_t* data, size_t size) {
  if (size > p->spill_capacity - p->spill_end) {
    size_t wanted = p->spill_capacity < STREAM_BUFFER ? STREAM_BUFFER : p->spill_capacity;
    while (wanted - p->spill_end < size) {
      if (wanted > SIZE_MAX / 2) {
        p->spill_refused = true;
        return false;
      }
      wanted *= 2;
    }
    void* grown = realloc(p->spill, wanted);
    if (grown == nullptr) {
      p->spill_refused = true;
      return false;
    }
    p->spill = static_cast<uint8_t*>(grown);
    p->spill_capacity = wanted;
  }
  if (size != 0) memcpy(p->spill + p->spill_end, data, size);
  p->spill_end += size;
  return true;
}

// The stream's write callback, called only when its buffer drains whole,
// with the bytes the caller has not had.
int push_write(void* user, const void* data, size_t size) {
  return spill_append(static_cast<PushState*>(user), static_cast<const uint8_t*>(data), size) ? 0 : 1;
}

size_t compressed_pending(const PushState* p, const StreamState* s) {
  return p->spill_end - p->spill_at + streams_out_pending(s);
}

uint8_t* out_bytes(kelm_out* out) { return static_cast<uint8_t*>(out->dst) + out->pos; }

// The spill, then the stream's buffer.
void give_compressed(PushState* p, StreamState* s, kelm_out* out) {
  size_t n = least(p->spill_end - p->spill_at, out->size - out->pos);
  if (n != 0) memcpy(out_bytes(out), p->spill + p->spill_at, n);
  out->pos += n;
  p->spill_at += n;
  if (p->spill_at < p->spill_end) return;
  p->spill_at = 0;
  p->spill_end = 0;
  out->pos += streams_give_bits(s, out_bytes(out), out->size - out->pos);
}

// Restored bytes go from the stream's buffer straight to the caller, never
// past the limit: those after it are dropped, and the limit's failure comes
// where the callback call's does, when its buffer would drain.
void give_expanded(PushState* p, StreamState* s, kelm_out* out) {
  uint8_t* to = out_bytes(out);
  size_t n = streams_give_bytes(s, to, out->size - out->pos, p->limit);
  if (p->framed && n != 0) {
    p->length += n;
    p->checksum = checksum_update(p->checksum, to, n);
  }
  out->pos += n;
}

void give(PushState* p, StreamState* s, kelm_out* out) {
  if (p->mode == PUSH_COMPRESS)
    give_compressed(p, s, out);
  else
    give_expanded(p, s, out);
}

const uint8_t* in_bytes(const kelm_in* in) { return static_cast<const uint8_t*>(in->src) + in->pos; }

void take_compress_input(PushState* p, StreamState* s, kelm_in* in, kelm_end end) {
  if (streams_in_pending(s) == 0 && in->pos < in->size) {
    size_t n = streams_take(s, in_bytes(in), in->size - in->pos);
    if (p->framed) {
      p->length += n;
      p->checksum = checksum_update(p->checksum, in_bytes(in), n);
    }
    in->pos += n;
    p->taken += n;
  }
  if (end == KELM_FINISH && in->pos == in->size) p->ended = true;
}

void compress_end(kelm_run* k) {
  PushState* p = k->push;
  StreamState* s = &k->run->streams;
  // The read that finds the end, counted and reported as in the callback call.
  byte_get(s);
  coding_encode_end(k->run);
  p->bits = bits_written(s);
  bits_finish(s);
  if (p->framed) {
    uint8_t trailer[KELM_TRAILER_SIZE];
    trailer_put(trailer, p->length, p->checksum);
    if (!spill_append(p, trailer, sizeof trailer)) run_fail(KELM_OUT_OF_MEMORY, "No memory for the output");
    k->written_extra = KELM_TRAILER_SIZE;
  }
  p->coded = true;
}

// Each pass gives out what is waiting, then codes input for as long as the
// output fits the caller's room and the stream's buffer (a byte that could
// pass the buffer drains into the spill instead).
int push_compress(kelm_run* k, kelm_in* in, kelm_out* out, kelm_end end) {
  PushState* p = k->push;
  Run* run = k->run;
  StreamState* s = &run->streams;
  for (;;) {
    give_compressed(p, s, out);
    if (compressed_pending(p, s) != 0) return KELM_NEED_OUTPUT;
    if (p->coded) return KELM_OK;
    if (streams_in_pending(s) == 0 && !p->ended) {
      take_compress_input(p, s, in, end);
      if (streams_in_pending(s) == 0 && !p->ended) return KELM_NEED_INPUT;
    }
    if (streams_in_pending(s) == 0) {
      compress_end(k);
      continue;
    }
    size_t room = out->size - out->pos;
    do {
      coding_encode_byte(run, uint8_t(byte_get(s)));
    } while (streams_in_pending(s) != 0 && streams_out_used(s) < room &&
             streams_out_used(s) + coding_encode_most(run) < STREAM_BUFFER);
  }
}

bool expand_ready(const PushState* p, const StreamState* s, const Run* run) {
  if (p->ended) return true;
  uint64_t held = uint64_t(streams_in_pending(s)) + hold_ready(p);
  return held >= (p->started ? coding_decode_need(run) : CODING_START_NEED);
}

// Tops up the hold. Once the stream is decoded, only a framed input's last
// KELM_TRAILER_SIZE bytes can still matter: the rest is counted and dropped.
// At the input's end a framed input's last bytes are its trailer, when they
// end in the magic.
void take_expand_input(PushState* p, kelm_in* in, kelm_end end) {
  if (p->last && p->hold_end - p->hold_at > KELM_TRAILER_SIZE) {
    p->hold_at = p->hold_end - KELM_TRAILER_SIZE;
    p->hold_given = 0;
  }
  uint32_t keep = uint32_t(least(p->hold_at, p->hold_given + HELD_KEPT));
  if (p->hold_at != keep) {
    uint32_t drop = p->hold_at - keep;
    memmove(p->hold, p->hold + drop, p->hold_end - drop);
    p->hold_end -= drop;
    p->hold_at = keep;
  }
  // No more than HOLD_CAPACITY pending, as before the kept bytes were: the
  // counts of a plain stream's bytes read stay as they were. Bytes given
  // back after a member's stream can pass it.
  uint32_t pending = p->hold_end - p->hold_at;
  size_t room = least(HOLD_BLOCK - p->hold_end, pending < HOLD_CAPACITY ? HOLD_CAPACITY - pending : 0);
  size_t n = least(in->size - in->pos, room);
  if (n != 0) memcpy(p->hold + p->hold_end, in_bytes(in), n);
  p->hold_end += uint32_t(n);
  in->pos += n;
  p->taken += n;
  if (end != KELM_FINISH || in->pos != in->size || p->ended) return;
  p->ended = true;
  if (!p->framed || p->taken < KELM_TRAILER_SIZE || p->hold_end < KELM_TRAILER_SIZE) return;
  const uint8_t* last = p->hold + p->hold_end - KELM_TRAILER_SIZE;
  uint64_t length = 0;
  uint32_t checksum = 0;
  if (trailer_get(last, &length, &checksum)) {
    memcpy(p->trailer, last, KELM_TRAILER_SIZE);
    p->found = true;
  }
}

// The framed expansion's checks, once the stream is restored and the input
// has ended, as the callback call makes them.
int expand_framed_end(kelm_run* k, kelm_in* in, kelm_end end) {
  PushState* p = k->push;
  p->last = true;
  if (member_last_told(k, p->plain)) return KELM_OK;
  while (!p->ended) {
    take_expand_input(p, in, end);
    if (!p->ended && in->pos == in->size) return KELM_NEED_INPUT;
  }
  TrailerVerdict verdict = member_last_verdict(k, p->found, p->trailer, p->taken, p->length, p->checksum);
  k->trailer_outcome = verdict.outcome;
  if (verdict.status != KELM_OK) run_fail(verdict.status, verdict.message);
  return KELM_OK;
}

// A member's stream is restored: the bytes the stream loaded past its
// exact end and those it never loaded go back to the hold, as the callback
// call gives them back to its input.
void member_restored(kelm_run* k) {
  PushState* p = k->push;
  StreamState* s = &k->run->streams;
  uint64_t end = coding_stream_end(k->run);
  uint64_t loaded = s->read_count;
  uint64_t from = end < loaded ? end : loaded;
  uint64_t given_back = uint64_t(streams_in_pending(s)) + (loaded - from);
  p->looking = true;
  if (given_back > p->hold_at) {
    p->last = true;
    return;
  }
  p->hold_at -= uint32_t(given_back);
  p->hold_given = 0;
  p->member_end = end - from;
  p->member_loaded = loaded - from;
  p->member_look = member_look(p->member_end, uint32_t(p->member_loaded));
  streams_restart_reading(s, loaded, given_back);
}

// What follows a member's stream, once the hold tells: its trailer and
// another member, which begins here, or the end of the file.
int member_next(kelm_run* k, kelm_in* in, kelm_end end, bool* next) {
  PushState* p = k->push;
  *next = false;
  if (p->last) return KELM_OK;
  while (p->hold_end - p->hold_at < p->member_look && !p->ended) {
    take_expand_input(p, in, end);
    if (p->hold_end - p->hold_at < p->member_look && !p->ended && in->pos == in->size) return KELM_NEED_INPUT;
  }
  int32_t trailer = member_next_trailer(p->hold + p->hold_at, p->hold_end - p->hold_at, p->member_end,
                                        uint32_t(p->member_loaded));
  if (trailer < 0) {
    p->last = true;
    return KELM_OK;
  }
  TrailerVerdict verdict = trailer_verdict(true, p->hold + p->hold_at + trailer, 0, p->length, p->checksum);
  if (verdict.status != KELM_OK) {
    k->trailer_outcome = verdict.outcome;
    run_fail(verdict.status, verdict.message);
  }
  p->hold_at += uint32_t(trailer) + KELM_TRAILER_SIZE;
  k->members++;
  k->member_offset = p->taken - (p->hold_end - p->hold_at);
  streams_restart_reading(&k->run->streams, k->member_offset, 0);
  p->looking = false;
  p->coded = false;
  p->started = false;
  p->length = 0;
  p->checksum = 0;
  coding_start(k->run);
  *next = true;
  return KELM_OK;
}

// Each pass gives out what is waiting, then decodes for as long as the
// input held covers the next byte's need, the output fits the caller's room,
// and the stream's buffer would not drain. The limit is checked where the
// callback call's buffer drains: every 65536 bytes and at the end.
int push_expand(kelm_run* k, kelm_in* in, kelm_out* out, kelm_end end) {
  PushState* p = k->push;
  Run* run = k->run;
  StreamState* s = &run->streams;
  for (;;) {
    while (!p->coded) {
      give_expanded(p, s, out);
      if (streams_out_pending(s) != 0) return KELM_NEED_OUTPUT;
      if (!expand_ready(p, s, run)) {
        take_expand_input(p, in, end);
        if (!expand_ready(p, s, run)) return KELM_NEED_INPUT;
      }
      if (!p->started) {
        coding_decode_start(run);
        p->started = true;
        continue;
      }
      size_t room = out->size - out->pos;
      do {
        int byte = coding_decode_byte(run);
        if (byte < 0) {
          if (s->write_count > p->limit) run_fail(KELM_OUTPUT_LIMIT, "Output limit reached");
          p->coded = true;
          break;
        }
        byte_put(s, byte);
        if ((s->write_count & (STREAM_BUFFER - 1)) == 0 && s->write_count > p->limit)
          run_fail(KELM_OUTPUT_LIMIT, "Output limit reached");
      } while (streams_out_used(s) < room && streams_out_used(s) + 1 < STREAM_BUFFER && expand_ready(p, s, run));
    }
    give_expanded(p, s, out);
    if (streams_out_pending(s) != 0) return KELM_NEED_OUTPUT;
    if (!p->framed) return KELM_OK;
    if (!p->looking) member_restored(k);
    bool next = false;
    int status = member_next(k, in, end, &next);
    if (status != KELM_OK) return status;
    if (!next) return expand_framed_end(k, in, end);
  }
}

// The coding has failed: the status holds from here on, and what was coded
// before the failure is the caller's, as room allows now and in later calls.
int push_failed(kelm_run* k, const RunFailure& failure, kelm_out* out) {
  PushState* p = k->push;
  StreamState* s = &k->run->streams;
  RunOutcome outcome{failure.status, failure.message, 0};
  if (p->mode == PUSH_COMPRESS) {
    outcome.bits_coded = bits_written(s);
    streams_drain_after_failure(s);
  }
  if (p->spill_refused) outcome = RunOutcome{KELM_OUT_OF_MEMORY, "No memory for the output", outcome.bits_coded};
  if (p->starved) outcome = RunOutcome{KELM_READ_FAILED, "Input held ran short of a byte's need", 0};
  if (p->mode == PUSH_EXPAND && p->framed) outcome.message = member_message(k, outcome.status, outcome.message);
  p->result = outcome.status;
  k->last = outcome;
  give(p, s, out);
  return outcome.status;
}

int push_start_step(void* run) {
  coding_start(static_cast<Run*>(run));
  return KELM_OK;
}

int push_begin_held(kelm_run* k, PushMode mode, uint64_t limit) {
  if (k->push == nullptr) {
    k->push = static_cast<PushState*>(calloc(1, sizeof(PushState)));
    if (k->push == nullptr) return KELM_OUT_OF_MEMORY;
  }
  PushState* p = k->push;
  uint8_t* hold = p->hold;
  uint8_t* spill = p->spill;
  size_t spill_capacity = p->spill_capacity;
  *p = PushState{};
  p->hold = hold;
  p->spill = spill;
  p->spill_capacity = spill_capacity;
  p->mode = mode;
  p->framed = k->trailer || (mode == PUSH_EXPAND && k->joined);
  p->plain = mode == PUSH_EXPAND && !k->trailer;
  p->result = PUSH_GOING;
  p->limit = limit;
  k->last = RunOutcome{KELM_OK, "", 0};
  k->trailer_outcome = KELM_TRAILER_UNKNOWN;
  k->members = mode == PUSH_EXPAND && p->framed ? 1 : 0;
  k->member_offset = 0;
  k->read_extra = 0;
  k->written_extra = 0;
  StreamState* s = &k->run->streams;
  streams_start(s, push_read, p, push_write, p);
  if (mode == PUSH_EXPAND && p->hold == nullptr) {
    p->hold = static_cast<uint8_t*>(malloc(HOLD_BLOCK));
    if (p->hold == nullptr) {
      p->result = KELM_OUT_OF_MEMORY;
      k->last = RunOutcome{KELM_OUT_OF_MEMORY, "No memory for the input held", 0};
      return KELM_OUT_OF_MEMORY;
    }
  }
  RunFailure failure;
  if (run_catch(push_start_step, k->run, &failure) != KELM_OK) {
    p->result = failure.status;
    k->last = RunOutcome{failure.status, failure.message, 0};
    return failure.status;
  }
  return KELM_OK;
}

int push_begin(kelm_run* k, PushMode mode, uint64_t limit) {
  if (k == nullptr) return KELM_BAD_ARGUMENT;
  if (!run_object_enter(k)) return KELM_RUN_IN_USE;
  int status = push_begin_held(k, mode, limit);
  run_object_leave(k);
  return status;
}

bool push_arguments_bad(const kelm_in* in, const kelm_out* out, int end) {
  if (in == nullptr || out == nullptr) return true;
  if (in->pos > in->size || out->pos > out->size) return true;
  if ((in->src == nullptr && in->size != 0) || (out->dst == nullptr && out->size != 0)) return true;
  return end != KELM_CONTINUE && end != KELM_FLUSH && end != KELM_FINISH;
}

struct PushCall {
  kelm_run* k;
  kelm_in* in;
  kelm_out* out;
  kelm_end end;
};

int push_step(void* user) {
  auto* c = static_cast<PushCall*>(user);
  return c->k->push->mode == PUSH_COMPRESS ? push_compress(c->k, c->in, c->out, c->end)
                                           : push_expand(c->k, c->in, c->out, c->end);
}

int push_call(kelm_run* k, kelm_in* in, kelm_out* out, kelm_end end) {
  PushState* p = k->push;
  if (p->result != PUSH_GOING) {
    give(p, &k->run->streams, out);
    return p->result;
  }
  PushCall call{k, in, out, end};
  RunFailure failure;
  int status = run_catch(push_step, &call, &failure);
  if (failure.status != KELM_OK) return push_failed(k, failure, out);
  if (status == KELM_OK) {
    p->result = KELM_OK;
    k->last = RunOutcome{KELM_OK, "", p->bits};
  }
  return status;
}

}  // namespace

}  // namespace kelm

extern "C" {

int kelm_run_compress_begin(kelm_run* run) { return kelm::push_begin(run, kelm::PUSH_COMPRESS, UINT64_MAX); }

int kelm_run_expand_begin(kelm_run* run, unsigned long long max_size) {
  return kelm::push_begin(run, kelm::PUSH_EXPAND, max_size);
}

int kelm_run_push(kelm_run* run, kelm_in* in, kelm_out* out, kelm_end end) {
  if (run == nullptr) return KELM_BAD_ARGUMENT;
  if (!kelm::run_object_enter(run)) return KELM_RUN_IN_USE;
  kelm::PushState* p = run->push;
  // Input after the end was announced and taken would be lost.
  if (kelm::push_arguments_bad(in, out, int(end)) || p == nullptr || p->mode == kelm::PUSH_NONE ||
      (p->result == kelm::PUSH_GOING && p->ended && in->pos < in->size)) {
    kelm::run_object_leave(run);
    return KELM_BAD_ARGUMENT;
  }
  int status = kelm::push_call(run, in, out, end);
  run->read_extra = p->taken - run->run->streams.bytes_taken;
  kelm::run_object_leave(run);
  return status;
}

}  // extern "C"
