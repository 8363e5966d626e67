#include "model/escape.h"

#include <cstring>

EscapeTable escape_table;

void escape_init() {
  memset(escape_table.counts, 1, ESCAPE_TABLE_BYTES / 2);
  for (int i = ESCAPE_TABLE_BYTES / 2; i < ESCAPE_TABLE_BYTES; i += 2) {
    escape_table.counts[i] = 254;
    escape_table.counts[i + 1] = 1;
  }
}

void escape_code(CodeInterval* interval, int escape_context, EscapeDecision decision) {
  uint8_t* found = &escape_table.counts[escape_context];
  uint8_t* escape = found + 1;
  interval->total = uint16_t(*found + *escape);
  if (decision == DECISION_FOUND) {
    interval->low_count = 0;
    interval->high_count = *found;
    (*found)++;
  } else {
    interval->low_count = *found;
    interval->high_count = uint16_t(*found + *escape);
    (*escape)++;
  }
  if (*found == 255 || *escape == 255) {
    if (*found == 1) {
      (*escape)--;
    } else if (*escape == 1) {
      (*found)--;
    } else {
      *found = uint8_t(*found - (*found >> 1));
      *escape = uint8_t(*escape - (*escape >> 1));
    }
  }
}

int escape_test(int escape_context, const CoderState* state) {
  uint16_t f = escape_table.counts[escape_context];
  uint16_t e = escape_table.counts[escape_context + 1];
  return decoder_target(state, uint16_t(f + e)) >= f ? 1 : 0;
}
