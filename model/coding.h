// The per-byte coding step shared by both programs: which contexts are
// consulted, what is coded in each, exclusion, the order -1 fallback and the
// end of the stream. The encoder's and decoder's walks are mirror images.
#pragma once

#include <cstdint>

#include "model/context.h"
#include "stream/arith_coder.h"

struct ExclusionSet {
  uint8_t masks[32];  // bit j of byte g: symbol 8g + j excluded
  uint16_t in_use;    // 0: masks are stale and nothing is excluded
};

extern uint8_t masked_counts[256];

void coding_compress();
void coding_expand();

ContextRecord* coding_encode_byte(CoderState* state, uint8_t byte);
int coding_decode_byte(CoderState* state);
// Code the found-or-escape decision and, when found, the symbol in one
// context: the symbol's rank there, or -1 for an escape.
int coding_encode_in(CoderState* state, ExclusionSet* excluded, ContextRecord* context, uint8_t byte);
int coding_decode_in(CoderState* state, ExclusionSet* excluded, ContextRecord* context);
void coding_encode_end(CoderState* state);
ContextRecord* coding_choose_context(ContextRecord* context);
void exclusion_gather(ExclusionSet* excluded, const ContextRecord* context);
const uint8_t* exclusion_counts(const ContextRecord* context, const ExclusionSet* excluded, uint16_t* total);

extern const char* const DAMAGED_INPUT_MESSAGE;
