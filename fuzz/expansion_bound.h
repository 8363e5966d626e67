// How much a compressed file of n bytes can expand to, whatever its bytes.
//
// Every byte the expander writes costs at least one found decision, and a
// found decision never holds more than 254 of 255 parts of the coder's
// interval (an escape pair's found count stops at 254, its escape count
// never drops below 1, and the integer narrowing only rounds down). So each
// byte shrinks the interval by at least a factor 254/255, and the decoder
// has read at least log2(255/254) = 0.0056687 bits per byte written. The
// expander starts a byte only while it has read no more than 16 bits past
// the end of the file, that is, at most 8n bits after its first 16; the
// byte started last is the only one beyond 8n / log2(255/254).
#pragma once

#include <cmath>
#include <cstddef>

inline size_t expansion_bound(size_t compressed_size) {
  return size_t(std::floor(8.0 * double(compressed_size) / std::log2(255.0 / 254.0))) + 1;
}
