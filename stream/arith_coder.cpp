#include "stream/arith_coder.h"

#include <bit>
#include <cassert>

#include "model/sizes.h"
#include "stream/streams.h"

void coder_init(CoderState* state) {
  state->current_context = nullptr;
  state->low = 0;
  state->high = 0xFFFF;
  state->code = 0;
  state->range = 0x10000;
  state->underflow = 0;
}

// How many of the top bits of low and high agree (16 when they are equal).
// The set bit below keeps the count's argument nonzero, so no test for zero.
static uint32_t leading_shared(uint32_t low, uint32_t high) {
  return uint32_t(std::countl_zero((low ^ high) << 16 | 0x8000));
}

// After the shared bits are out: how many underflow steps are due, each one
// while low's second bit is 1 and high's is 0 (at most 15).
static uint32_t underflow_steps(uint32_t low, uint32_t high) {
  return uint32_t(std::countl_zero(~((low & ~high & 0x7FFF) << 17)));
}

void coder_narrow(CoderState* state, uint16_t low_count, uint16_t high_count, uint16_t total) {
  assert(low_count < high_count && high_count <= total && total >= 1 && total <= CODER_MIN_RANGE);
  // At high_count == total the new high is the old one, and at low_count == 0
  // the new low is the old one, because range is high - low + 1: no branch.
  uint32_t low = state->low;
  state->high = uint16_t(low + uint32_t(high_count) * state->range / total - 1);
  state->low = uint16_t(low + uint32_t(low_count) * state->range / total);
}

// Shifting out every leading bit that low and high share at once, then
// every pending underflow step at once, is the same as the bit-by-bit loops
// of the format: the shared bits go out first, the pending opposite bits
// after the first of them, and an underflow step drops the second bit of
// both registers. Written without branches on the bits, which are
// unpredictable by nature.
void encoder_renormalise(CoderState* state) {
  uint32_t low = state->low;
  uint32_t high = state->high;
  uint32_t shared = leading_shared(low, high);
  uint32_t pending = uint32_t(state->underflow);
  if (pending <= 16) [[likely]] {
    uint32_t any = ((low ^ high) >> 15) - 1;  // all ones when a bit is shared
    uint32_t first = high >> 15;
    // The first shared bit and the pending bits: 1 then zeros, or 0 then ones.
    uint64_t lead = (uint64_t(1) << pending) - (first ^ 1);
    uint64_t rest = (high >> (16 - shared)) & ((uint32_t(1) << shared >> 1) - 1);
    bits_put((((lead << shared) >> 1) & any) | rest, int(shared + (pending & any)));
    state->underflow = int32_t(pending & ~any);
  } else if (shared > 0) {
    uint32_t first = high >> 15;
    bits_put(first, 1);
    bits_put_run(int(first ^ 1), pending);
    bits_put((high >> (16 - shared)) & ((1u << (shared - 1)) - 1), int(shared - 1));
    state->underflow = 0;
  }
  low = (low << shared) & 0xFFFF;
  high = ((high << shared) | ((1u << shared) - 1)) & 0xFFFF;
  assert(low < CODER_HALF && high >= CODER_HALF);
  uint32_t steps = underflow_steps(low, high);
  state->underflow += steps;
  low = (low << steps) & 0x7FFF;
  high = CODER_HALF | ((high << steps) & 0x7FFF) | ((1u << steps) - 1);
  state->low = uint16_t(low);
  state->high = uint16_t(high);
  state->range = high - low + 1;
}

void encoder_finish(CoderState* state) {
  int bit = (state->low & CODER_QUARTER) != 0;
  bit_put(bit);
  for (int32_t i = 0; i < state->underflow + 1; i++) bit_put(!bit);
}

void decoder_start(CoderState* state) {
  for (int n = 15; n >= 0; n--) {
    int r = bit_get();
    // -1 past the end sets every bit from n upward.
    state->code = uint16_t(state->code | (uint32_t(r) << n));
  }
}

uint32_t decoder_target(const CoderState* state, uint16_t total) {
  uint32_t t = ((uint32_t(state->code) - state->low) * total + total - 1) / state->range;
  assert(t < total);
  return t;
}

// The mirror of encoder_renormalise: the code register takes in as many
// bits as low and high shift out, all in one read. Over the underflow steps
// only the bit that ends on top has passed the flipped second place when a
// step ran.
void decoder_renormalise(CoderState* state) {
  uint32_t low = state->low;
  uint32_t high = state->high;
  uint32_t shared = leading_shared(low, high);
  low = (low << shared) & 0xFFFF;
  high = ((high << shared) | ((1u << shared) - 1)) & 0xFFFF;
  uint32_t steps = underflow_steps(low, high);
  low = (low << steps) & 0x7FFF;
  high = CODER_HALF | ((high << steps) & 0x7FFF) | ((1u << steps) - 1);
  uint32_t flip = uint32_t(steps != 0) << 15;
  uint32_t shift = shared + steps;
  state->code = uint16_t((((uint32_t(state->code) << shift) | bits_get(int(shift))) & 0xFFFF) ^ flip);
  state->low = uint16_t(low);
  state->high = uint16_t(high);
  state->range = high - low + 1;
}
