#include "model/context.h"

#include <cstring>

#include "model/memory.h"

namespace kelm {

void contexts_reset(Run* run) {
  memory_advise_large_pages(run->contexts.records, sizeof run->contexts.records);
  // Records past records_used were never handed out and are still zero.
  memset(run->contexts.records, 0, size_t(run->contexts.records_used) * sizeof(ContextRecord));
  memset(run->suffix_parents, 0, size_t(run->contexts.records_used) * sizeof(SuffixParent));
  run->contexts.records_used = 0;
  run->order_minus_one = ContextRecord{};
}

}  // namespace kelm
