#include "model/context.h"

namespace kelm::inline internal {

void contexts_reset(Run* run) {
  // Taking a record past records_used clears it (eviction_take): nothing of
  // the table needs clearing here, whatever an earlier model left in it.
  run->contexts.records_used = 0;
  run->order_minus_one = ContextRecord{};
}

}  // namespace kelm
