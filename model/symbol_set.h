// The set of symbols seen after a context, in ascending symbol order, with
// one 8-bit count per symbol. Ranks tie the encoder, the count array and the
// decoder together.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "model/context.h"
#include "model/pool.h"

namespace kelm::inline internal {

// BIT_COUNT[m]: the bits set in m.
inline constexpr std::array<uint8_t, 256> BIT_COUNT = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned m = 1; m < 256; m++) table[m] = uint8_t(table[m >> 1] + (m & 1));
  return table;
}();

// An array of last + 1 bytes lives in the record while it has at most
// SET_INLINE bytes, and beyond that in the pool of the smallest power of two
// that holds it: a context that gains or loses a symbol moves its arrays only
// when their length crosses a power of two, and shifts them in place
// otherwise.
constexpr int SET_INLINE = 4;
inline constexpr std::array<uint8_t, 256> SET_POOL = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned last = 0; last < 256; last++) table[last] = uint8_t(std::bit_ceil(last + 1u) - 1);
  return table;
}();
inline bool set_inline(int last) { return last < SET_INLINE; }
inline int set_pool_of(int last) { return SET_POOL[last]; }
inline SlotPool* set_mask_pool(Run* run, const ContextRecord* context) { return &run->mask_pools[set_pool_of(context->last_group)]; }
inline SlotPool* set_count_pool(Run* run, const ContextRecord* context) { return &run->count_pools[set_pool_of(context->last_symbol)]; }
// A set of at most SET_INLINE symbols holds the symbols themselves in the
// record, ascending, instead of group bits and a mask array: the rank of a
// symbol is one compare of the packed bytes, the symbol of a rank one read.
inline bool set_is_small(const ContextRecord* context) { return context->last_symbol < SET_INLINE; }
// The mask array of a set that is not small.
inline uint8_t* set_masks(Run* run, const ContextRecord* context) {
  if (set_inline(context->last_group)) return const_cast<uint8_t*>(context->inline_set);
  return pool_slot(set_mask_pool(run, context), context->mask_slot);
}
inline uint8_t* set_counts(Run* run, const ContextRecord* context) {
  if (set_inline(context->last_symbol)) return const_cast<uint8_t*>(context->inline_counts);
  return pool_slot(set_count_pool(run, context), context->count_slot);
}
// Gives back the pool slots of a context's arrays, if they have any.
void set_release(Run* run, ContextRecord* context);

// The present groups as one word: bit g for the group of symbols 8g to 8g + 7.
inline uint32_t set_groups(const ContextRecord* context) {
  const uint8_t* bits = context->group_bits;
  return uint32_t(bits[0]) | uint32_t(bits[1]) << 8 | uint32_t(bits[2]) << 16 | uint32_t(bits[3]) << 24;
}

// Bits set in a word, without the population-count instruction, which the
// portable x86-64 baseline lacks (the library call would cost more).
inline int set_bits_in(uint64_t word) {
  word = word - ((word >> 1) & 0x5555555555555555ull);
  word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
  word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return int((word * 0x0101010101010101ull) >> 56);
}

// The rank of a symbol in a small set, -1 if absent. A byte of the packed
// symbols that equals the symbol is zero after the exclusive or; the borrow
// of the subtraction can flag a byte above a zero byte, never one below, so
// the lowest flag is exact.
inline int set_small_rank(const ContextRecord* context, uint8_t symbol) {
  static constexpr uint32_t LANES[SET_INLINE] = {0x80u, 0x8080u, 0x808080u, 0x80808080u};
  uint32_t word;
  memcpy(&word, context->inline_set, sizeof word);
  uint32_t diff = word ^ (0x01010101u * symbol);
  uint32_t zero = (diff - 0x01010101u) & ~diff & LANES[context->last_symbol];
  return zero == 0 ? -1 : std::countr_zero(zero) >> 3;
}

// Every symbol present (the order -1 context always): each symbol is its own
// rank, and group g holds ranks 8g to 8g + 7.
inline bool set_is_full(const ContextRecord* context) { return context->last_symbol == SYMBOLS - 1; }

int set_symbol_at(Run* run, const ContextRecord* context, uint8_t rank);
int set_rank_of(Run* run, const ContextRecord* context, uint8_t symbol);
int set_add(Run* run, ContextRecord* context, uint8_t symbol);
// Gives a context without statistics every symbol, each with a count of 0:
// the same record and pools as adding all of them in ascending order.
void set_fill(Run* run, ContextRecord* context);
void set_remove(Run* run, ContextRecord* context, uint8_t rank);

}  // namespace kelm
