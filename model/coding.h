// The per-byte coding step shared by both programs: which contexts are
// consulted, what is coded in each, the order -1 fallback and the end of the
// stream. The encoder's and decoder's walks are mirror images.
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/exclusion.h"

namespace kelm {

// A model begun and the coder at its start: the first step of both loops
// below.
void coding_start(Run* run);
void coding_compress(Run* run);
void coding_expand(Run* run);

void coding_encode_byte(Run* run, uint8_t byte);
int coding_decode_byte(Run* run);
// Code the found-or-escape decision and, when found, the symbol in one
// context: the symbol's rank there, or -1 for an escape.
int coding_encode_in(Run* run, ExclusionSet* excluded, ContextRecord* context, uint8_t byte);
int coding_decode_in(Run* run, ExclusionSet* excluded, ContextRecord* context);
void coding_encode_end(Run* run);
ContextRecord* coding_choose_context(Run* run, ContextRecord* context);


}  // namespace kelm
