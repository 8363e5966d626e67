// Context records (the record and the rules of its bytes: context_record.h):
// the fixed table of contexts of order 0 and above, and the order -1 context
// outside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/state.h"

namespace kelm::inline internal {

inline ContextRecord* context_at(Run* run, ContextIndex index) { return &run->contexts.records[index]; }
inline ContextIndex context_index_of(Run* run, const ContextRecord* record) {
  return ContextIndex(record - run->contexts.records);
}
inline bool context_hint_holds(Run* run, ContextIndex index, uint32_t generation) {
  return context_at(run, index)->generation == generation;
}
// The suffix link is a shortcut like the others: once its record goes to a
// new context, the link no longer holds and the suffix is looked up again.
// Nothing has to visit a context's dependents when it is evicted.
inline ContextRecord* context_cached_suffix(Run* run, const ContextRecord* record) {
  return context_hint_holds(run, record->suffix, record->suffix_generation) ? context_at(run, record->suffix) : nullptr;
}
inline bool context_codable(const ContextRecord* record) {
  return record->count_slot != NO_SLOT && record->total != 0;
}
inline uint32_t context_rating_of(const ContextRecord* record) {
  return context_codable(record) ? uint32_t(record->max_count) * 65536u / record->total + 1 : 0;
}
inline void context_rate(ContextRecord* record) { record->rating = context_rating_of(record) & 0xFFFFFF; }

// Empties the table and zeroes the order -1 context, for a new model.
void contexts_reset(Run* run);

}  // namespace kelm
