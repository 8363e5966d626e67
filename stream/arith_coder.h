// 16-bit integer arithmetic coder. Every width and truncation here is part
// of the compressed format.
#pragma once

#include <cstdint>

#include "stream/streams.h"

struct CoderState {
  uint16_t low;
  uint16_t high;
  uint16_t code;
  uint32_t range;
  int32_t underflow;
};

void coder_init(CoderState* state);
void coder_narrow(CoderState* state, uint16_t low_count, uint16_t high_count, uint16_t total);
void encoder_renormalise(CoderState* state, StreamState* s);
void encoder_finish(CoderState* state, StreamState* s);
void decoder_start(CoderState* state, StreamState* s);
uint32_t decoder_target(const CoderState* state, uint16_t total);
void decoder_renormalise(CoderState* state, StreamState* s);
