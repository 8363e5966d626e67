#include "model/escape.h"

#include <cstring>

namespace kelm::inline internal {

void escape_init(Run* run) {
  memset(run->escape_table.counts, 1, ESCAPE_TABLE_BYTES / 2);
  // Index 512 is 8 << 6: contexts holding all 256 symbols start out strongly favouring found.
  for (int i = ESCAPE_TABLE_BYTES / 2; i < ESCAPE_TABLE_BYTES; i += 2) {
    run->escape_table.counts[i] = 254;
    run->escape_table.counts[i + 1] = 1;
  }
}

void escape_code(Run* run, CodeInterval* interval, int escape_context, EscapeDecision decision) {
  uint8_t* found = &run->escape_table.counts[escape_context];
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
  // Halving rounds up, so 255 and 3 become 128 and 2, never zero; beside a 1, the 255 just drops
  // to 254.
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

bool escape_is_next(Run* run, int escape_context) {
  uint16_t f = run->escape_table.counts[escape_context];
  uint16_t e = run->escape_table.counts[escape_context + 1];
  return decoder_is_above(&run->coder, f, uint16_t(f + e));
}

}  // namespace kelm
