// The per-byte coding step, the encoder's and the decoder's, and what the two
// share: which contexts are consulted, what is coded in each, the order -1
// fallback and the end of the stream. The two walks are mirror images.
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/exclusion.h"

namespace kelm::inline internal {

// A model begun and the coder at its start: the first step of both loops
// below (coding_compress and coding_expand).
void coding_start(Run* run);
// The coder's first bits in, after coding_start: the expander's next step,
// taken by every driver.
void coding_decode_start(Run* run);
void coding_compress(Run* run);
void coding_expand(Run* run);
// Once the decoder has decoded the end (coding_decode_byte gave -1): the
// exact size of the stream the encoder wrote, in bytes from the bit
// stream's start, whatever bytes follow it. The decoder's walk at the end
// skips the contexts coding_choose_context passes over, where the encoder's
// end codes an escape in every codable context, so the decoder takes in
// fewer bits than the encoder wrote: the encoder's walk is run again here on
// the coder and escape counts as they were before the decoder's. The escape
// counts are left as the encoder's end leaves them.
uint64_t coding_stream_end(Run* run);

void coding_encode_byte(Run* run, uint8_t byte);
int coding_decode_byte(Run* run);
// Code the found-or-escape decision and, when found, the symbol in one
// context: the symbol's rank there, or -1 for an escape.
int coding_encode_in(Run* run, ExclusionSet* excluded, ContextRecord* context, uint8_t byte);
int coding_decode_in(Run* run, ExclusionSet* excluded, ContextRecord* context);
void coding_encode_end(Run* run);
ContextRecord* coding_choose_context(Run* run, ContextRecord* context);

// The most bytes of compressed input that decoding the next byte can load,
// for a caller that must not let the decoder run dry inside a byte. One
// byte's walk codes at most once in each context of the current one's
// suffix chain, whose orders fall by one down to 0, then in order -1, and a
// symbol found costs one interval more than its escape decision: order + 3
// intervals at most (the end of the stream, escapes all the way down, is
// order + 2). Each interval's renormalisation takes in as many bits as it
// shifts out, and it shifts out at most 16: the bits low and high share,
// then underflow steps, which can only drop bits that were in low before
// the shift (the shifted-in bits of low are zeros, and a step needs a one),
// so shared + steps is at most 16. Bytes are loaded whole and only when
// their first bit is wanted, so between reads fewer than 8 bits wait in the
// buffer, and k intervals load at most (16 k - waiting) / 8 bytes rounded
// up: 2 k. The stream's start loads 2 bytes before the first byte's walk;
// a model restarted at the history limit starts the next byte at its root.
inline uint32_t coding_decode_need(const Run* run) { return 2u * (uint32_t(run->current_context->order) + 3u); }
// The most bytes of compressed output that coding the next byte can write,
// for a caller that must keep them within a buffer: order + 3 intervals, as
// above.
inline uint64_t coding_encode_most(const Run* run) {
  return encoder_most_bytes(&run->coder, &run->streams, uint32_t(run->current_context->order) + 3u);
}
constexpr uint32_t CODING_MOST_NEED = 2u * (uint32_t(MAX_ORDER) + 3u);
constexpr uint32_t CODING_START_NEED = 2;

}  // namespace kelm
