// The context record: one 64-byte cache line per context, in the run's table
// (state.h) or, for order -1, beside it. Its fields and the values they take
// are here; the operations on contexts are in context.h, and the rules that
// other modules keep for some of its bytes are named below, where they live.
//
// Layout, by offset:
//    0 count_slot   4 suffix        8 total   10 order   12 max_count
//   13 last_symbol 14 last_group   15 child_byte
//   16 suffix_generation  20 start  24 mask_slot  28 group_bits[4]
//   32 node  36 ref  40 generation  44 child  48 child_generation
//   52 rating (24 bits) and touched (8 bits)
//   56 inline_counts[4]  60 inline_set[4]
//
// What the byte step reads first: the walk that chooses a context
// (coding_choose_context) reads order and rating, and follows suffix,
// checked against the suffix's generation. The context chosen is then
// tested by count_slot and total (context_codable), and its escape decision
// reads order, last_symbol and max_count (escape_index); the first sixteen
// bytes hold all of these but suffix_generation and rating. A small set's
// symbols and counts end the line, where the symbol search and the count
// sums read them as words: counts.h reads eight bytes from inline_counts,
// over inline_set.
//
// What a take clears (eviction_take, eviction.cpp): a record never handed
// out in this model is zeroed whole; one taken from an evicted context gets
// generation + 1. Both then go through context_record_clear_taken below,
// which clears the statistics (count_slot, rating) and the shortcuts
// (suffix, child, with their generations); its suffix parent, beside the
// table, is cleared with it. The eviction before (eviction_evict_oldest)
// clears touched and gives back the pool slots.
//
// What survives eviction: every other byte. context_bind (context_tree.cpp)
// then writes node, start, order and ref. The rest is left over from the
// evicted context, and some of it is part of the model's behaviour: the next
// child decision (context_child) reads the leftover last_symbol, and
// generation is what every shortcut to the record is checked against. The
// first symbol a context gains (set_add) rewrites the small set's fields,
// total, max_count and rating; last_group, mask_slot and group_bits are
// written when the set outgrows the small form.
//
// What a small set borrows (symbol_set.h): a set of at most SET_INLINE
// symbols keeps its counts in inline_counts and its symbols, ascending, in
// inline_set, with count_slot = INLINE_SLOT; last_group, mask_slot and
// group_bits are then leftovers. A larger set keeps its counts in a pool
// slot and, while it has at most four groups, its mask array in inline_set.
//
// What stays in step: rating is max_count * 65536 / total + 1, or 0 when
// the context cannot be coded, rewritten by context_rate (context.h) at
// every change of max_count, total or count_slot; touched is set by
// touched_add and cleared by touched_reset, the statistics update and an
// eviction (touched.h, stats.cpp, eviction.cpp).
//
// Where the next fields go: the line is full. Room comes from touched,
// which holds 0 or 1 in eight bits, or from the child shortcut (child,
// child_generation and child_byte, nine bytes), a lookup shortcut (below)
// that saves a probe of the trie's edge table. A field the walk reads
// belongs in the first sixteen bytes with the others it reads. A change
// updates the static asserts below and keeps the clears of a take and the
// leftovers the model reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelm::inline internal {

using ContextIndex = int32_t;
using HistoryPos = uint32_t;

constexpr int32_t NO_SLOT = -2;
constexpr int32_t INLINE_SLOT = -3;  // the array is in the record
constexpr ContextIndex NO_CONTEXT = -1;

// A shortcut that names no record names the root, with a generation the
// root never has: the root is never evicted, so its generation stays 0. A
// walk then checks a shortcut with one compare, never for a missing one.
constexpr ContextIndex NO_LINK = 0;
constexpr uint32_t NO_LINK_GENERATION = ~0u;

// The links to other records (suffix, child) are lookup shortcuts of our
// own, never part of the model: a shortcut names a record together with the
// generation it had (how often it went to a new context), and holds only
// while that record still has it, that is, while it stands for the same
// context. The start is kept here, not in the tree, because every update
// moves it.
struct alignas(64) ContextRecord {
  int32_t count_slot;   // NO_SLOT while the context has no statistics
  ContextIndex suffix;  // cached suffix link, or NO_LINK until it is looked up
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
  // What choosing a context compares (see above): a walk reads this one
  // field per context instead of three and a product.
  uint32_t rating : 24;
  uint32_t touched : 8;  // on the list of contexts that learn the current byte
  // A small set's counts and symbols, or a larger set's masks (see above).
  uint8_t inline_counts[4];
  uint8_t inline_set[4];
};

static_assert(sizeof(ContextRecord) == 64, "a record is one cache line");
// The layout the note above gives, field by field.
static_assert(offsetof(ContextRecord, count_slot) == 0 && offsetof(ContextRecord, suffix) == 4 &&
                  offsetof(ContextRecord, total) == 8 && offsetof(ContextRecord, order) == 10 &&
                  offsetof(ContextRecord, max_count) == 12 && offsetof(ContextRecord, last_symbol) == 13 &&
                  offsetof(ContextRecord, last_group) == 14 && offsetof(ContextRecord, child_byte) == 15,
              "the fields the walk and the coding of a context read first fill the first sixteen bytes");
static_assert(offsetof(ContextRecord, suffix_generation) == 16 && offsetof(ContextRecord, start) == 20 &&
                  offsetof(ContextRecord, mask_slot) == 24 && offsetof(ContextRecord, group_bits) == 28 &&
                  offsetof(ContextRecord, node) == 32 && offsetof(ContextRecord, ref) == 36 &&
                  offsetof(ContextRecord, generation) == 40 && offsetof(ContextRecord, child) == 44 &&
                  offsetof(ContextRecord, child_generation) == 48 && offsetof(ContextRecord, inline_counts) == 56 &&
                  offsetof(ContextRecord, inline_set) == 60,
              "the record's layout is the one its note gives");
static_assert(offsetof(ContextRecord, inline_counts) + 8 <= sizeof(ContextRecord),
              "count sums read the counts held in a record as one word of eight");

// The links and statistics of a record taken for a new context; the
// generation and the leftovers are the caller's (see above).
inline void context_record_clear_taken(ContextRecord* record) {
  record->child = NO_LINK;
  record->child_generation = NO_LINK_GENERATION;
  record->count_slot = NO_SLOT;
  record->rating = 0;
  record->suffix = NO_LINK;
  record->suffix_generation = NO_LINK_GENERATION;
}

}  // namespace kelm
