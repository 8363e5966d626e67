#include "api/trailer.h"

#include <cstring>

#include "api/little_endian.h"
#include "api/run_object.h"
#include "stream/checksum.h"

namespace kelm::inline internal {

namespace {

constexpr uint8_t MAGIC[4] = {0xB1, 'K', 'L', 'M'};

bool trailer_has_magic(const uint8_t* at) { return memcmp(at + 12, MAGIC, 4) == 0; }

// Tops up the block after the pending bytes; false once the input has ended.
bool held_input_fill(HeldInput* in) {
  if (in->ended) return false;
  uint32_t pending = in->end - in->at;
  memmove(in->block, in->block + in->at, pending);
  in->at = 0;
  in->end = pending;
  size_t room = sizeof in->block - pending;
  ptrdiff_t got = in->read(in->user, in->block + pending, room);
  if (got < 0 || size_t(got) > room) {
    in->ended = true;
    in->failed = true;
    return false;
  }
  if (got == 0) {
    in->ended = true;
    if (pending == KELM_TRAILER_SIZE && trailer_has_magic(in->block)) {
      memcpy(in->trailer, in->block, KELM_TRAILER_SIZE);
      in->found = true;
      in->end = 0;
    }
    return false;
  }
  in->taken += uint64_t(got);
  in->end += uint32_t(got);
  return true;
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

void held_input_start(HeldInput* in, kelm_read_fn read, void* user) {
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
    uint32_t held = in->ended ? 0 : KELM_TRAILER_SIZE;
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

RunOutcome trailer_expand(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user,
                          uint64_t output_limit) {
  HeldInput* in = &k->held;
  held_input_start(in, read, read_user);
  CheckedOutput output{write, write_user, 0, 0};
  RunOutcome outcome = run_expand(k->run, held_input_read, in, checked_output_write, &output, output_limit);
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

}  // namespace kelm
