// Context records: the fixed table of contexts of order 0 and above, and the
// order -1 context outside it.
#pragma once

#include <cstdint>

#include "model/sizes.h"


using ContextIndex = int32_t;

constexpr int32_t NO_SLOT = -2;
constexpr ContextIndex NO_CONTEXT = -1;

// The fields that choosing a context reads come first, in the record's first
// cache line; a record is one line. The last fields are lookup shortcuts of
// our own, never part of the model: a shortcut names a record together with
// the generation it had (how often it went to a new context), and holds only
// while that record still has it, that is, while it stands for the same
// context.
struct alignas(64) ContextRecord {
  int32_t count_slot;  // NO_SLOT while the context has no statistics
  ContextIndex suffix;  // cached suffix link, or NO_CONTEXT until it is looked up
  uint16_t total;
  uint16_t order;
  uint8_t max_count;
  uint8_t last_symbol;
  uint8_t last_dependent;
  uint8_t last_group;
  int32_t mask_slot;
  uint8_t group_bits[4];
  uint32_t node;             // index of its terminal in the context tree
  uint32_t ref;              // index of its history reference node, order 1 and above
  ContextIndex* dependents;  // last_dependent + 1 entries, or null
  uint32_t generation;
  ContextIndex child;  // the last child found or made from this context
  uint32_t child_generation;
  uint8_t child_byte;
};

static_assert(sizeof(ContextRecord) == 64, "a record is one cache line");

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
inline ContextRecord* context_cached_suffix(const ContextRecord* record) {
  return record->suffix != NO_CONTEXT ? context_at(record->suffix) : nullptr;
}
inline bool context_hint_holds(ContextIndex index, uint32_t generation) {
  return index != NO_CONTEXT && context_at(index)->generation == generation;
}
inline bool context_has_stats(const ContextRecord* record) { return record->count_slot != NO_SLOT; }
inline bool context_codable(const ContextRecord* record) {
  return record->count_slot != NO_SLOT && record->total != 0;
}

ContextRecord* context_alloc();

// Frees every dependents array and zeroes the table and the order -1
// context, for a fresh run.
void contexts_reset();
