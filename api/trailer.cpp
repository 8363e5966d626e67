#include "api/trailer.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "api/little_endian.h"
#include "api/run_object.h"
#include "model/coding.h"
#include "stream/checksum.h"
#include "stream/failure.h"
#include "stream/streams.h"

namespace kelm::inline internal {

namespace {

constexpr uint8_t MAGIC[4] = {0xB1, 'K', 'L', 'M'};

bool trailer_has_magic(const uint8_t* at) { return memcmp(at + 12, MAGIC, 4) == 0; }

// Tops up the block after the pending bytes, keeping the last HELD_KEPT
// given; false once the input has ended. At the end, the input's last
// KELM_TRAILER_SIZE bytes are its trailer when they end in the magic: they
// stay in the block, and are never given to the run.
bool held_input_fill(HeldInput* in) {
  if (in->ended) return false;
  uint32_t keep_from = in->at > HELD_KEPT ? in->at - HELD_KEPT : 0;
  memmove(in->block, in->block + keep_from, in->end - keep_from);
  in->at -= keep_from;
  in->end -= keep_from;
  // The caller's reads ask for as much as before bytes were kept. A fill
  // comes only with a few bytes pending (fewer than a trailer for the run,
  // fewer than member_look after a member), never the bytes given back.
  uint32_t pending = in->end - in->at;
  assert(pending < HELD_BLOCK);
  size_t room = HELD_BLOCK + KELM_TRAILER_SIZE - pending;
  ptrdiff_t got = in->read(in->user, in->block + in->end, room);
  if (got < 0 || size_t(got) > room) {
    in->ended = true;
    in->failed = true;
    return false;
  }
  if (got == 0) {
    in->ended = true;
    const uint8_t* last = in->block + in->end - KELM_TRAILER_SIZE;
    if (in->taken >= KELM_TRAILER_SIZE && in->end >= KELM_TRAILER_SIZE && trailer_has_magic(last)) {
      memcpy(in->trailer, last, KELM_TRAILER_SIZE);
      in->found = true;
    }
    return false;
  }
  in->taken += uint64_t(got);
  in->end += uint32_t(got);
  return true;
}

// Bytes held back from the run: the possible trailer, until the input ends.
uint32_t held_back(const HeldInput* in) {
  return !in->plain && (!in->ended || in->found) ? KELM_TRAILER_SIZE : 0;
}

// The pending bytes once there are `want` of them, or all once the input
// has ended.
uint32_t held_input_peek(HeldInput* in, uint32_t want) {
  while (in->end - in->at < want && held_input_fill(in)) {
  }
  return in->end - in->at;
}

// Gives the last `count` bytes given to the run back to the pending ones.
void held_input_rewind(HeldInput* in, uint32_t count) {
  assert(count <= in->at);
  in->at -= count;
}

// The offset in the input of the next pending byte.
uint64_t held_input_offset(const HeldInput* in) { return in->taken - (in->end - in->at); }

// The trailer at `at` when its magic is there: after it another member
// (1), nothing more than MEMBER_SMALLEST bytes (0), or it is none (-1).
int member_trailer_at(const uint8_t* bytes, size_t size, uint64_t at) {
  if (at + KELM_TRAILER_SIZE > size || !trailer_has_magic(bytes + at)) return -1;
  return size - (at + KELM_TRAILER_SIZE) >= MEMBER_SMALLEST ? 1 : 0;
}

}  // namespace

ptrdiff_t trailer_source_read(void* source, void* buffer, size_t capacity) {
  auto* s = static_cast<TrailerSource*>(source);
  ptrdiff_t got = s->read(s->user, buffer, capacity);
  // A count the run will refuse is passed on untouched, and counted nowhere.
  if (got > 0 && size_t(got) <= capacity) {
    s->length += uint64_t(got);
    s->checksum = checksum_update(s->checksum, static_cast<const uint8_t*>(buffer), size_t(got));
  }
  return got;
}

int checked_output_write(void* output, const void* data, size_t size) {
  auto* out = static_cast<CheckedOutput*>(output);
  out->length += size;
  out->checksum = checksum_update(out->checksum, static_cast<const uint8_t*>(data), size);
  return out->write(out->user, data, size);
}

void held_input_start(HeldInput* in, kelm_read_fn read, void* user, bool plain) {
  in->plain = plain;
  in->read = read;
  in->user = user;
  in->taken = 0;
  in->at = 0;
  in->end = 0;
  in->ended = false;
  in->failed = false;
  in->found = false;
}

ptrdiff_t held_input_read(void* input, void* buffer, size_t capacity) {
  auto* in = static_cast<HeldInput*>(input);
  for (;;) {
    uint32_t pending = in->end - in->at;
    uint32_t held = held_back(in);
    if (pending > held || in->ended) {
      if (in->failed) return -1;
      size_t n = pending - (pending > held ? held : pending);
      if (n > capacity) n = capacity;
      memcpy(buffer, in->block + in->at, n);
      in->at += uint32_t(n);
      return ptrdiff_t(n);
    }
    held_input_fill(in);
  }
}

bool held_input_finish(HeldInput* in) {
  while (!in->ended) {
    in->at = in->end > KELM_TRAILER_SIZE ? in->end - KELM_TRAILER_SIZE : in->at;
    held_input_fill(in);
  }
  return !in->failed;
}

int32_t member_next_trailer(const uint8_t* bytes, size_t size, uint64_t end, uint32_t loaded) {
  if (end <= MEMBER_FAR_END) {
    int next = member_trailer_at(bytes, size, end);
    if (next >= 0) return next == 1 ? int32_t(end) : -1;
  }
  for (uint32_t at = 0; at < loaded + KELM_TRAILER_SIZE / 2; at++) {
    int next = member_trailer_at(bytes, size, at);
    if (next >= 0) return next == 1 ? int32_t(at) : -1;
  }
  return -1;
}

// The decoder stops within a few bytes of a stream's end: its register has
// read up to two bytes past the stream's last byte (14 bits past the last
// coded bit), and the encoder's end may hold bits it never needs. `unread`
// counts from the last byte it read, so a stream with 8 or 9 bytes after
// it may pass and one with 10 never does; a damaged trailer (16 bytes) or a
// second file after the first leaves 14 or more unread.
TrailerVerdict trailer_verdict(bool found, const uint8_t* trailer, uint64_t unread, uint64_t length,
                               uint32_t checksum) {
  if (unread >= KELM_TRAILER_SIZE / 2) {
    if (found)
      return TrailerVerdict{KELM_DAMAGED_INPUT, "Data between the stream and its trailer", KELM_TRAILER_DATA_BEFORE};
    return TrailerVerdict{KELM_DAMAGED_INPUT, "Damaged trailer", KELM_TRAILER_DAMAGED};
  }
  if (!found) return TrailerVerdict{KELM_OK, "", KELM_TRAILER_ABSENT};
  uint64_t trailer_length = 0;
  uint32_t trailer_checksum = 0;
  trailer_get(trailer, &trailer_length, &trailer_checksum);
  if (trailer_length != length)
    return TrailerVerdict{KELM_LENGTH_MISMATCH, "Length mismatch", KELM_TRAILER_LENGTH_MISMATCH};
  if (trailer_checksum != checksum)
    return TrailerVerdict{KELM_CHECKSUM_MISMATCH, "Checksum mismatch", KELM_TRAILER_CHECKSUM_MISMATCH};
  return TrailerVerdict{KELM_OK, "", KELM_TRAILER_MATCHED};
}

void trailer_put(uint8_t* at, uint64_t length, uint32_t checksum) {
  put_le(at, length, 8);
  put_le(at + 8, checksum, 4);
  memcpy(at + 12, MAGIC, 4);
}

bool trailer_get(const uint8_t* at, uint64_t* length, uint32_t* checksum) {
  if (!trailer_has_magic(at)) return false;
  *length = get_le(at, 8);
  *checksum = uint32_t(get_le(at + 8, 4));
  return true;
}

RunOutcome trailer_compress(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  TrailerSource source{read, read_user, 0, 0};
  RunOutcome outcome = run_compress(k->run, trailer_source_read, &source, write, write_user);
  if (outcome.status != KELM_OK) return outcome;
  uint8_t trailer[KELM_TRAILER_SIZE];
  trailer_put(trailer, source.length, source.checksum);
  if (write(write_user, trailer, sizeof trailer) != 0) return RunOutcome{KELM_WRITE_FAILED, "Error writing", 0};
  k->written_extra = sizeof trailer;
  return outcome;
}

namespace {

struct MemberStep {
  kelm_run* k;
  CheckedOutput* output;
  bool plain;
};

[[noreturn]] void member_fail(kelm_run* k, const TrailerVerdict& verdict) {
  k->trailer_outcome = verdict.outcome;
  run_fail(verdict.status, verdict.message);
}

// The last member: what follows its stream is told as of a file of one
// stream. A member after the first must have its trailer.
int member_last(kelm_run* k, const CheckedOutput* output, bool plain) {
  HeldInput* in = &k->held;
  if (member_last_told(k, plain)) return KELM_OK;
  if (!held_input_finish(in)) run_fail(KELM_READ_FAILED, "Error reading");
  // A plain expansion's decoder may have loaded the first bytes of the
  // last trailer.
  TrailerVerdict verdict = member_last_verdict(k, in->found, in->trailer, in->taken, output->length, output->checksum);
  if (verdict.status != KELM_OK) member_fail(k, verdict);
  k->trailer_outcome = verdict.outcome;
  return KELM_OK;
}

// Each member in turn: its stream restored, then the bytes after its exact
// end looked at for its trailer and what follows that.
int member_step(void* user) {
  auto* m = static_cast<MemberStep*>(user);
  kelm_run* k = m->k;
  Run* run = k->run;
  StreamState* s = &run->streams;
  HeldInput* in = &k->held;
  for (;;) {
    coding_expand(run);
    streams_drain(s);
    uint64_t end = coding_stream_end(run);
    uint64_t loaded = s->read_count;
    uint64_t from = end < loaded ? end : loaded;
    uint64_t given_back = uint64_t(streams_in_pending(s)) + (loaded - from);
    // Only a damaged stream can end more than 2 bytes before the decoder's
    // last: it is told of as a file of one stream.
    if (given_back > in->at) return member_last(k, m->output, m->plain);
    held_input_rewind(in, uint32_t(given_back));
    uint32_t look = member_look(end - from, uint32_t(loaded - from));
    uint32_t have = held_input_peek(in, look);
    if (in->failed) run_fail(KELM_READ_FAILED, "Error reading");
    int32_t trailer = member_next_trailer(in->block + in->at, have, end - from, uint32_t(loaded - from));
    if (trailer < 0) return member_last(k, m->output, m->plain);
    TrailerVerdict verdict =
        trailer_verdict(true, in->block + in->at + trailer, 0, m->output->length, m->output->checksum);
    if (verdict.status != KELM_OK) member_fail(k, verdict);
    in->at += uint32_t(trailer) + KELM_TRAILER_SIZE;
    k->members++;
    k->member_offset = held_input_offset(in);
    streams_restart_reading(s, k->member_offset, given_back);
    m->output->length = 0;
    m->output->checksum = 0;
  }
}

}  // namespace

const char* member_message(kelm_run* k, int status, const char* message) {
  if (k->members <= 1 ||
      (status != KELM_DAMAGED_INPUT && status != KELM_LENGTH_MISMATCH && status != KELM_CHECKSUM_MISMATCH))
    return message;
  snprintf(k->member_message, sizeof k->member_message, "Member %llu at byte %llu: %s",
           static_cast<unsigned long long>(k->members), static_cast<unsigned long long>(k->member_offset), message);
  return k->member_message;
}

bool member_last_told(const kelm_run* k, bool plain) { return plain && k->members == 1; }

TrailerVerdict member_last_verdict(const kelm_run* k, bool found, const uint8_t* trailer, uint64_t taken,
                                   uint64_t length, uint32_t checksum) {
  uint64_t before = taken - (found ? KELM_TRAILER_SIZE : 0);
  uint64_t loaded = k->run->streams.read_count;
  uint64_t unread = before > loaded ? before - loaded : 0;
  TrailerVerdict verdict = trailer_verdict(found, trailer, unread, length, checksum);
  if (k->members > 1 && verdict.outcome == KELM_TRAILER_ABSENT)
    return TrailerVerdict{KELM_DAMAGED_INPUT, "Damaged trailer", KELM_TRAILER_DAMAGED};
  return verdict;
}

RunOutcome trailer_expand(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user,
                          uint64_t output_limit, bool plain) {
  HeldInput* in = &k->held;
  held_input_start(in, read, read_user, plain);
  CheckedOutput output{write, write_user, 0, 0};
  StreamState* s = &k->run->streams;
  streams_start(s, held_input_read, in, checked_output_write, &output);
  streams_limit_output(s, output_limit);
  k->members = 1;
  k->member_offset = 0;
  MemberStep step{k, &output, plain};
  RunFailure failure;
  RunOutcome outcome{KELM_OK, "", 0};
  if (run_catch(member_step, &step, &failure) != KELM_OK) {
    // What was restored before the failure is the caller's.
    streams_drain_after_failure(s);
    outcome = RunOutcome{failure.status, member_message(k, failure.status, failure.message), 0};
  }
  k->read_extra = in->taken - s->bytes_taken;
  return outcome;
}

}  // namespace kelm
