// The costs behind kelm_compress_bound, in 1/1024ths of a bit: upper bounds
// on what one coded step can add to the stream, each rounded up. The tests
// recompute the ones that come from the escape table's adaptation from the
// table itself, so a change there that breaks the bound fails a test.
#pragma once

#include <cstdint>

namespace kelm::inline internal {

constexpr uint64_t BOUND_UNITS_PER_BIT = 1024;
// The coder's finish: the closing bit and the one after the pending ones.
constexpr uint64_t BOUND_FINISH = 2 * BOUND_UNITS_PER_BIT;
// Counted per interval alone: a found decision (log2 255 and the rounding
// at the smallest range, 8.0173 bits) and the symbol after it (below
// 2 * TOTAL_LIMIT, 14.9943 bits) make a byte; an escape is below log2 255.
constexpr uint64_t BOUND_BYTE_ALONE = 23573;   // 23.0205 bits
constexpr uint64_t BOUND_ESCAPE_ALONE = 8192;  // 8 bits
// Counted against the potential of the escape pairs: a byte's found
// decision with the potential it adds (8.2971 bits) and its symbol; an
// escape beyond its share of the potential (log2(255/254), 0.0056688 bits);
// the potential of a fresh escape table (24253.6 bits), once per model.
constexpr uint64_t BOUND_BYTE_AMORTISED = 23860;  // 23.3008 bits
constexpr uint64_t BOUND_ESCAPE_AMORTISED = 6;    // 0.0058594 bits
constexpr uint64_t BOUND_MODEL_START = 24835754;  // 24253.666 bits

}  // namespace kelm
