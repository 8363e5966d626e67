// The found-or-escape decision: weights from one small adaptive table shared
// by all contexts, selected by a context's symbol count, largest count and order.
#pragma once

#include <array>
#include <cstdint>

#include "model/context.h"
#include "model/limits.h"
#include "stream/arith_coder.h"

namespace kelm::inline internal {

struct CodeInterval {
  uint16_t low_count;
  uint16_t high_count;
  uint16_t total;
};

enum EscapeDecision { DECISION_FOUND = 0, DECISION_ESCAPE = 1 };

// FLOOR_LOG2[i] = floor(log2 i), and 0 for i = 0.
inline constexpr std::array<uint8_t, 257> FLOOR_LOG2 = [] {
  std::array<uint8_t, 257> table{};
  for (unsigned i = 2; i < 257; i++) table[i] = uint8_t(table[i / 2] + 1);
  return table;
}();

void escape_init(Run* run);
inline int escape_index(const ContextRecord* context) {
  unsigned order_class = context->order < 3 ? context->order : 3;
  return (FLOOR_LOG2[context->last_symbol + 1] << 6) | (FLOOR_LOG2[context->max_count] << 3) | (order_class << 1);
}
void escape_code(Run* run, CodeInterval* interval, int escape_context, EscapeDecision decision);
// Whether the decision the decoder reads next from the run's coder is an
// escape; it reads nothing yet.
bool escape_is_next(Run* run, int escape_context);

}  // namespace kelm
