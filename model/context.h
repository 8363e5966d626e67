// Context records: the fixed table of contexts of order 0 and above, and the
// order -1 context outside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/history.h"
#include "model/sizes.h"

using ContextIndex = int32_t;

constexpr int32_t NO_SLOT = -2;
constexpr int32_t INLINE_SLOT = -3;  // the array is in the record
constexpr ContextIndex NO_CONTEXT = -1;

// The fields that choosing a context reads come first; a record is one cache
// line. The links to other records (suffix, child) are lookup shortcuts of
// our own, never part of the model: a shortcut names a record together with
// the generation it had (how often it went to a new context), and holds only
// while that record still has it, that is, while it stands for the same
// context. The start is kept here, not in the tree, because every update
// moves it.
struct alignas(64) ContextRecord {
  int32_t count_slot;  // NO_SLOT while the context has no statistics
  ContextIndex suffix;  // cached suffix link, or NO_CONTEXT until it is looked up
  uint16_t total;
  uint16_t order;
  uint8_t max_count;
  uint8_t last_symbol;
  uint8_t last_group;
  uint8_t child_byte;
  uint32_t suffix_generation;  // the link holds while its record still has it
  HistoryPos start;            // the newest recorded occurrence of the string
  int32_t mask_slot;
  uint8_t group_bits[4];
  uint32_t node;  // index of its node in the context trie
  uint32_t ref;   // index of its history reference node, order 1 and above
  uint32_t generation;
  ContextIndex child;  // the last child found or made from this context
  uint32_t child_generation;
  // What choosing a context compares, kept up to date by every change of
  // max_count, total or count_slot (context_rate): 0 when the context
  // cannot be rated, else max_count * 65536 / total, rounded down, plus one.
  // A walk reads this one field per context instead of three and a product.
  uint32_t rating : 24;
  uint32_t touched : 8;  // on the list of contexts that learn the current byte
  // The count and mask arrays of a context with few symbols or groups, here
  // instead of in a pool: most contexts have a handful of symbols.
  uint8_t inline_counts[4];
  uint8_t inline_masks[4];
};

static_assert(sizeof(ContextRecord) == 64, "a record is one cache line");
static_assert(offsetof(ContextRecord, inline_counts) + 8 <= sizeof(ContextRecord),
              "count sums read the counts held in a record as one word of eight");

// The suffix of the context a context was made from: its own suffix is that
// context's child by its last byte, one level to search instead of a whole
// string. Kept beside the table, indexed like it, as it is seldom read.
struct SuffixParent {
  ContextIndex index;
  uint32_t generation;
};

extern SuffixParent suffix_parents[CONTEXT_CAPACITY];

struct ContextTable {
  ContextRecord records[CONTEXT_CAPACITY];
  int32_t records_used;
};

extern ContextTable contexts;
extern ContextRecord order_minus_one;

inline ContextRecord* context_at(ContextIndex index) { return &contexts.records[index]; }
inline ContextIndex context_index_of(const ContextRecord* record) {
  return ContextIndex(record - contexts.records);
}
inline bool context_hint_holds(ContextIndex index, uint32_t generation) {
  return index != NO_CONTEXT && context_at(index)->generation == generation;
}
// The suffix link is a shortcut like the others: once its record goes to a
// new context, the link no longer holds and the suffix is looked up again.
// Nothing has to visit a context's dependents when it is evicted.
inline ContextRecord* context_cached_suffix(const ContextRecord* record) {
  return context_hint_holds(record->suffix, record->suffix_generation) ? context_at(record->suffix) : nullptr;
}
inline bool context_has_stats(const ContextRecord* record) { return record->count_slot != NO_SLOT; }
inline bool context_codable(const ContextRecord* record) {
  return record->count_slot != NO_SLOT && record->total != 0;
}
inline uint32_t context_rating_of(const ContextRecord* record) {
  return context_codable(record) ? uint32_t(record->max_count) * 65536u / record->total + 1 : 0;
}
inline void context_rate(ContextRecord* record) { record->rating = context_rating_of(record) & 0xFFFFFF; }

ContextRecord* context_alloc();

// Zeroes the table and the order -1 context, for a fresh run.
void contexts_reset();
