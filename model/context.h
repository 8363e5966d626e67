// Context records: the fixed table of contexts of order 0 and above, and the
// order -1 context outside it.
#pragma once

#include <cstdint>

#include "model/sizes.h"

struct TreeNode;
struct RefNode;

using ContextIndex = int32_t;

constexpr int32_t NO_SLOT = -2;

struct ContextRecord {
  TreeNode* node;            // terminal in the context tree
  ContextIndex* dependents;  // last_dependent + 1 entries, or null
  RefNode* ref;              // history reference, order 1 and above
  int32_t mask_slot;
  int32_t count_slot;  // NO_SLOT while the context has no statistics
  uint16_t total;
  uint16_t order;
  uint8_t max_count;
  uint8_t last_symbol;
  uint8_t last_dependent;
  uint8_t last_group;
  uint8_t group_bits[4];
};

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
inline bool context_has_stats(const ContextRecord* record) { return record->count_slot != NO_SLOT; }
inline bool context_codable(const ContextRecord* record) {
  return record->count_slot != NO_SLOT && record->total != 0;
}

ContextRecord* context_alloc();

// Frees every dependents array and zeroes the table and the order -1
// context, for a fresh run.
void contexts_reset();
