#include "stream/arith_coder.h"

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

void coder_narrow(CoderState* state, uint16_t low_count, uint16_t high_count, uint16_t total) {
  assert(low_count < high_count && high_count <= total && total >= 1 && total <= CODER_MIN_RANGE);
  uint16_t low = state->low;
  if (high_count < total) state->high = uint16_t(low + uint32_t(high_count) * state->range / total - 1);
  if (low_count != 0) state->low = uint16_t(low + uint32_t(low_count) * state->range / total);
}

void encoder_renormalise(CoderState* state) {
  uint32_t low = state->low;
  uint32_t high = state->high;
  while (((low ^ high) & CODER_HALF) == 0) {
    int bit = (high & CODER_HALF) != 0;
    bit_put(bit);
    for (; state->underflow > 0; state->underflow--) bit_put(!bit);
    low = (low << 1) & 0xFFFF;
    high = ((high << 1) | 1) & 0xFFFF;
  }
  while ((low & CODER_QUARTER) != 0 && (high & CODER_QUARTER) == 0) {
    state->underflow++;
    low = (low & 0x3FFF) << 1;
    high = (((high | CODER_QUARTER) << 1) | 1) & 0xFFFF;
  }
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

void decoder_renormalise(CoderState* state) {
  uint32_t low = state->low;
  uint32_t high = state->high;
  uint32_t code = state->code;
  while (((low ^ high) & CODER_HALF) == 0) {
    low = (low << 1) & 0xFFFF;
    high = ((high << 1) | 1) & 0xFFFF;
    code = ((code << 1) | (bit_get() > 0)) & 0xFFFF;
  }
  while ((low & CODER_QUARTER) != 0 && (high & CODER_QUARTER) == 0) {
    low = (low & 0x3FFF) << 1;
    high = (((high | CODER_QUARTER) << 1) | 1) & 0xFFFF;
    code = (((code ^ CODER_QUARTER) << 1) | (bit_get() > 0)) & 0xFFFF;
  }
  state->low = uint16_t(low);
  state->high = uint16_t(high);
  state->code = uint16_t(code);
  state->range = high - low + 1;
}
