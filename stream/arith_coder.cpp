#include "stream/arith_coder.h"

#include <bit>
#include <cassert>

#include "stream/streams.h"

namespace kelm::inline internal {

void coder_init(CoderState* state) {
  state->low = 0;
  state->high = 0xFFFF;
  state->code = 0;
  state->range = 0x10000;
  state->underflow = 0;
}

// What a renormalisation drops, the same on both sides: first the top bits
// that low and high share (16 when they are equal), then the underflow
// steps that are due, each one while low's second bit is 1 and high's is 0
// (at most 15). An underflow step drops the second bit of both registers.
// The set bits below keep the counts' arguments nonzero, so no test for zero.
struct CoderShift {
  uint32_t shared;
  uint32_t steps;
};

static CoderShift coder_settle(CoderState* state) {
  uint32_t low = state->low;
  uint32_t high = state->high;
  uint32_t shared = uint32_t(std::countl_zero((low ^ high) << 16 | 0x8000));
  low = (low << shared) & 0xFFFF;
  // Ones come in at the bottom of high: zeros shifted into its complement.
  high = ~(~high << shared) & 0xFFFF;
  assert(low < CODER_HALF && high >= CODER_HALF);
  uint32_t steps = uint32_t(std::countl_zero(~((low & ~high & 0x7FFF) << 17)));
  low = (low << steps) & 0x7FFF;
  high = CODER_HALF | (~(~high << steps) & 0x7FFF);
  state->low = uint16_t(low);
  state->high = uint16_t(high);
  state->range = high - low + 1;
  return CoderShift{shared, steps};
}

uint32_t coder_settle_count(CoderState* state) {
  CoderShift shift = coder_settle(state);
  return shift.shared + shift.steps;
}

void coder_narrow(CoderState* state, uint16_t low_count, uint16_t high_count, uint16_t total) {
  assert(low_count < high_count && high_count <= total && total >= 1 && total <= CODER_MIN_RANGE);
  // At high_count == total the new high is the old one, and at low_count == 0
  // the new low is the old one, because range is high - low + 1: no branch.
  uint32_t low = state->low;
  state->high = uint16_t(low + uint32_t(high_count) * state->range / total - 1);
  state->low = uint16_t(low + uint32_t(low_count) * state->range / total);
}

void coder_narrow_below(CoderState* state, uint16_t count, uint16_t total) {
  assert(count >= 1 && count <= total && total <= CODER_MIN_RANGE);
  state->high = uint16_t(state->low + uint32_t(count) * state->range / total - 1);
}

void coder_narrow_above(CoderState* state, uint16_t count, uint16_t total) {
  assert(count < total && total <= CODER_MIN_RANGE);
  state->low = uint16_t(state->low + uint32_t(count) * state->range / total);
}

// Shifting out every leading bit that low and high share at once, then
// taking every due underflow step at once, is the same as the bit-by-bit
// loops of the format: the shared bits go out first, the pending opposite
// bits after the first of them. Written without branches on the bits, which
// are unpredictable by nature.
void encoder_renormalise(CoderState* state, StreamState* s) {
  uint32_t high = state->high;
  uint32_t pending = uint32_t(state->underflow);
  CoderShift shift = coder_settle(state);
  uint32_t shared = shift.shared;
  uint32_t first = high >> 15;
  if (pending <= 16) [[likely]] {
    uint32_t any = shared != 0 ? ~0u : 0u;
    // The first shared bit and the pending bits: 1 then zeros, or 0 then ones.
    uint64_t lead = (uint64_t(1) << pending) - (first ^ 1);
    uint64_t rest = (high >> (16 - shared)) & ((uint32_t(1) << shared >> 1) - 1);
    bits_put(s, (((lead << shared) >> 1) & any) | rest, int(shared + (pending & any)));
    pending &= ~any;
  } else if (shared > 0) {
    bits_put(s, first, 1);
    bits_put_run(s, int(first ^ 1), pending);
    bits_put(s, (high >> (16 - shared)) & ((1u << (shared - 1)) - 1), int(shared - 1));
    pending = 0;
  }
  state->underflow = int32_t(pending + shift.steps);
}

void encoder_finish(CoderState* state, StreamState* s) {
  int bit = (state->low & CODER_QUARTER) != 0;
  bit_put(s, bit);
  for (int32_t i = 0; i < state->underflow + 1; i++) bit_put(s, !bit);
}

void decoder_start(CoderState* state, StreamState* s) {
  for (int n = 15; n >= 0; n--) {
    int r = bit_get(s);
    // -1 past the end sets every bit from n upward.
    state->code = uint16_t(state->code | (uint32_t(r) << n));
  }
}

uint32_t decoder_target(const CoderState* state, uint16_t total) {
  uint32_t t = ((uint32_t(state->code) - state->low) * total + total - 1) / state->range;
  assert(t < total);
  return t;
}

// For integers x and r > 0, floor(x / r) >= c exactly when x >= c * r. Here x
// is decoder_target's dividend, formed in the same 32 bits (it wraps as
// there, so the two agree on any registers), and c * r is at most
// CODER_MIN_RANGE * 0x10000, below 2^32.
bool decoder_is_above(const CoderState* state, uint16_t count, uint16_t total) {
  assert(count <= CODER_MIN_RANGE && state->range <= CODER_TOP + 1);
  uint32_t x = (uint32_t(state->code) - state->low) * total + total - 1;
  return x >= uint32_t(count) * state->range;
}

// The mirror of encoder_renormalise: the code register takes in as many
// bits as low and high shift out, all in one read. Over the underflow steps
// only the bit that ends on top has passed the flipped second place when a
// step ran.
void decoder_renormalise(CoderState* state, StreamState* s) {
  CoderShift shift = coder_settle(state);
  uint32_t flip = uint32_t(shift.steps != 0) << 15;
  uint32_t count = shift.shared + shift.steps;
  state->code = uint16_t((((uint32_t(state->code) << count) | bits_get(s, int(count))) & 0xFFFF) ^ flip);
}

}  // namespace kelm
