// 16-bit integer arithmetic coder. Every width and truncation here is part
// of the compressed format.
#pragma once

#include <cstdint>

#include "stream/streams.h"

namespace kelm::inline internal {

// 16-bit registers; after renormalisation the range is never below a
// quarter plus one.
constexpr uint32_t CODER_TOP = 0xFFFF;
constexpr uint32_t CODER_HALF = 0x8000;
constexpr uint32_t CODER_QUARTER = 0x4000;
constexpr uint32_t CODER_MIN_RANGE = 0x4001;

static_assert(uint64_t(CODER_TOP + 1) * CODER_MIN_RANGE < (uint64_t(1) << 32), "coder products fit 32 bits");

struct CoderState {
  uint16_t low;
  uint16_t high;
  uint16_t code;
  uint32_t range;
  int32_t underflow;
};

void coder_init(CoderState* state);
void coder_narrow(CoderState* state, uint16_t low_count, uint16_t high_count, uint16_t total);
// The two halves of a two-way decision, each one product and one division:
// [0, count) keeps low, [count, total) keeps high. Each gives the registers
// coder_narrow gives for the same part.
void coder_narrow_below(CoderState* state, uint16_t count, uint16_t total);
void coder_narrow_above(CoderState* state, uint16_t count, uint16_t total);
void encoder_renormalise(CoderState* state, StreamState* s);
void encoder_finish(CoderState* state, StreamState* s);
// The most bytes `intervals` more narrowings can write: the bits waiting for
// a whole byte, the pending underflow bits, and at most 16 bits an interval
// (the shared bits and the underflow steps of one renormalisation).
inline uint64_t encoder_most_bytes(const CoderState* state, const StreamState* s, uint32_t intervals) {
  uint64_t bits = uint64_t(s->bit_count) + uint64_t(uint32_t(state->underflow)) + 16 * uint64_t(intervals);
  return bits / 8 + 1;
}
void decoder_start(CoderState* state, StreamState* s);
uint32_t decoder_target(const CoderState* state, uint16_t total);
// decoder_target(state, total) >= count, without the division.
bool decoder_is_above(const CoderState* state, uint16_t count, uint16_t total);
void decoder_renormalise(CoderState* state, StreamState* s);

// Settles the registers as a renormalisation does, with no stream: the bits
// it shifts, those of the shared top and the underflow steps. The encoder
// writes each such bit once (a step's bit waits for the next shared one or
// for the finish) and the decoder takes in as many.
uint32_t coder_settle_count(CoderState* state);

}  // namespace kelm
