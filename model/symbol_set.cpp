#include "model/symbol_set.h"

#include <bit>
#include <cassert>
#include <cstring>

namespace kelm::inline internal {

// Place of the group of a symbol in the mask array: present groups before it.
static int group_place(const ContextRecord* context, uint8_t symbol) {
  return set_bits_in(set_groups(context) & ((uint32_t(1) << (symbol >> 3)) - 1));
}

// Symbols in the first `place` mask bytes, as whole words with the bytes
// past `place` masked off: no loop over single bytes. A mask array in the
// record has at most four bytes and is read as one word of four; one in a
// pool slot can be read in words of eight, as the slots of mask arrays hold
// a power of two of at least eight bytes.
static_assert(sizeof(ContextRecord::inline_set) == 4 && SET_INLINE == 4, "masks in a record are one word of four");
static_assert(std::bit_ceil(unsigned(SET_INLINE) + 1) >= 8, "the smallest pool slot holds a word of eight");
static int symbols_before(const ContextRecord* context, const uint8_t* masks, int place) {
  if (set_inline(context->last_group)) {
    uint32_t word;
    memcpy(&word, masks, sizeof word);
    return set_bits_in(word & ((uint64_t(1) << (8 * place)) - 1));
  }
  int rank = 0;
  int q = 0;
  for (; q + 8 <= place; q += 8) {
    uint64_t word;
    memcpy(&word, masks + q, sizeof word);
    rank += set_bits_in(word);
  }
  if (q < place) {
    uint64_t word;
    memcpy(&word, masks + q, sizeof word);
    rank += set_bits_in(word & ((uint64_t(1) << (8 * (place - q))) - 1));
  }
  return rank;
}

int set_rank_of(Run* run, const ContextRecord* context, uint8_t symbol) {
  if (set_is_small(context)) return set_small_rank(context, symbol);
  if (set_is_full(context)) return symbol;
  int group_byte = symbol >> 6;
  unsigned group_bit = 1u << ((symbol >> 3) & 7);
  if ((context->group_bits[group_byte] & group_bit) == 0) return -1;
  int place = group_place(context, symbol);
  const uint8_t* masks = set_masks(run, context);
  unsigned symbol_bit = 1u << (symbol & 7);
  if ((masks[place] & symbol_bit) == 0) return -1;
  return BIT_COUNT[masks[place] & (symbol_bit - 1)] + symbols_before(context, masks, place);
}

// Where the symbol of a rank lives: the bit of its group in group_bits, and
// its own bit in the group's byte of the mask array.
struct SymbolSpot {
  int symbol;      // -1: the rank is past the last symbol
  int group_byte;  // group_bits[group_byte] has the group's bit,
  int group_bit;   // bit group_bit
  int place;       // the group's byte in the mask array
  int mask_bit;    // the symbol's bit in that byte
};

static SymbolSpot set_find_rank(Run* run, const ContextRecord* context, int n) {
  const uint8_t* masks = set_masks(run, context);
  int place = 0;
  for (uint32_t groups = set_groups(context); groups != 0; groups &= groups - 1) {
    int g = std::countr_zero(groups);
    unsigned m = masks[place];
    if (BIT_COUNT[m] > n) {
      for (; n > 0; n--) m &= m - 1;
      int bit = std::countr_zero(m);
      return SymbolSpot{g * 8 + bit, g >> 3, g & 7, place, bit};
    }
    n -= BIT_COUNT[m];
    place++;
  }
  return SymbolSpot{-1, 0, 0, 0, 0};
}

int set_symbol_at(Run* run, const ContextRecord* context, uint8_t rank) {
  if (set_is_small(context)) return rank <= context->last_symbol ? context->inline_set[rank] : -1;
  return set_is_full(context) ? rank : set_find_rank(run, context, rank).symbol;
}

// Opens (`insert`) or closes a gap at `at` in an array of old_last + 1 bytes
// held in `inline_bytes` or in slot `*slot` of its pool. In place while the
// length stays within the same storage; otherwise the array moves (into or
// out of the record, or to the pool of the new length), the new slot taken
// before the old one is released.
static void resize_array(Run* run, SlotPool* pools, uint8_t* inline_bytes, int32_t* slot, int old_last, int at, bool insert) {
  int new_last = insert ? old_last + 1 : old_last - 1;
  int old_len = old_last + 1;
  bool was_inline = set_inline(old_last);
  bool is_inline = set_inline(new_last);
  SlotPool* from_pool = was_inline ? nullptr : &pools[set_pool_of(old_last)];
  SlotPool* to_pool = is_inline ? nullptr : &pools[set_pool_of(new_last)];
  uint8_t* from = was_inline ? inline_bytes : pool_slot(from_pool, *slot);
  if (was_inline == is_inline && from_pool == to_pool) {
    if (insert) {
      memmove(from + at + 1, from + at, size_t(old_len - at));
    } else {
      memmove(from + at, from + at + 1, size_t(old_len - at - 1));
    }
    return;
  }
  int32_t new_slot = is_inline ? INLINE_SLOT : pool_take(run, to_pool);
  uint8_t* to = is_inline ? inline_bytes : pool_slot(to_pool, new_slot);
  // Taking a slot may move the old pool's block only if it is the same pool,
  // which it is not here.
  memcpy(to, from, size_t(at));
  if (insert) {
    memcpy(to + at + 1, from + at, size_t(old_len - at));
  } else {
    memcpy(to + at, from + at + 1, size_t(old_len - at - 1));
  }
  if (!was_inline) pool_release(run, from_pool, *slot);
  *slot = new_slot;
}

void set_release(Run* run, ContextRecord* context) {
  if (context->count_slot == NO_SLOT) return;
  if (!set_is_small(context) && !set_inline(context->last_group)) pool_release(run, set_mask_pool(run, context), context->mask_slot);
  if (!set_inline(context->last_symbol)) pool_release(run, set_count_pool(run, context), context->count_slot);
}

// A small set of SET_INLINE symbols gains one at rank `at`: its symbols
// become group bits and a mask array, in the record while they span at most
// four groups, else in a pool slot.
static int set_grow_masks(Run* run, ContextRecord* context, uint8_t symbol, int at) {
  uint8_t symbols[SET_INLINE + 1];
  memcpy(symbols, context->inline_set, size_t(at));
  symbols[at] = symbol;
  memcpy(symbols + at + 1, context->inline_set + at, size_t(SET_INLINE - at));
  uint8_t masks[SET_INLINE + 1] = {};
  memset(context->group_bits, 0, sizeof context->group_bits);
  int place = -1;
  for (int k = 0; k <= SET_INLINE; k++) {
    int group = symbols[k] >> 3;
    if (k == 0 || group != symbols[k - 1] >> 3) place++;
    masks[place] = uint8_t(masks[place] | (1u << (symbols[k] & 7)));
    context->group_bits[group >> 3] = uint8_t(context->group_bits[group >> 3] | (1u << (group & 7)));
  }
  context->last_group = uint8_t(place);
  uint8_t* to = context->inline_set;
  context->mask_slot = INLINE_SLOT;
  if (!set_inline(place)) {
    SlotPool* pool = set_mask_pool(run, context);
    context->mask_slot = pool_take(run, pool);
    to = pool_slot(pool, context->mask_slot);
  }
  memcpy(to, masks, size_t(place + 1));
  resize_array(run, run->count_pools, context->inline_counts, &context->count_slot, context->last_symbol, at, true);
  context->last_symbol++;
  set_counts(run, context)[at] = 0;
  return at;
}

// A set of SET_INLINE + 1 symbols loses the one of `rank`: the rest go back
// into the record as symbols, and a mask array in a pool slot gives it back.
static void set_shrink_masks(Run* run, ContextRecord* context, uint8_t rank) {
  uint8_t symbols[SET_INLINE];
  int kept = 0;
  for (int k = 0; k <= SET_INLINE; k++) {
    if (k != rank) symbols[kept++] = uint8_t(set_find_rank(run, context, k).symbol);
  }
  if (!set_inline(context->last_group)) pool_release(run, set_mask_pool(run, context), context->mask_slot);
  memcpy(context->inline_set, symbols, sizeof symbols);
  resize_array(run, run->count_pools, context->inline_counts, &context->count_slot, context->last_symbol, rank, false);
  context->last_symbol--;
}

int set_add(Run* run, ContextRecord* context, uint8_t symbol) {
  if (context->count_slot == NO_SLOT) {
    context->count_slot = INLINE_SLOT;
    context->inline_counts[0] = 0;
    context->inline_set[0] = symbol;
    context->last_symbol = 0;
    context->total = 0;
    context->max_count = 0;
    context->rating = 0;
    return 0;
  }
  if (set_is_small(context)) {
    int rank = set_small_rank(context, symbol);
    if (rank >= 0) return rank;
    int symbols = context->last_symbol + 1;
    int at = 0;
    while (at < symbols && context->inline_set[at] < symbol) at++;
    if (symbols == SET_INLINE) return set_grow_masks(run, context, symbol, at);
    memmove(context->inline_set + at + 1, context->inline_set + at, size_t(symbols - at));
    context->inline_set[at] = symbol;
    memmove(context->inline_counts + at + 1, context->inline_counts + at, size_t(symbols - at));
    context->inline_counts[at] = 0;
    context->last_symbol++;
    return at;
  }
  int group_byte = symbol >> 6;
  unsigned group_bit = 1u << ((symbol >> 3) & 7);
  unsigned symbol_bit = 1u << (symbol & 7);
  int place = group_place(context, symbol);
  int rank;
  if ((context->group_bits[group_byte] & group_bit) != 0) {
    uint8_t* masks = set_masks(run, context);
    rank = BIT_COUNT[masks[place] & (symbol_bit - 1)] + symbols_before(context, masks, place);
    if ((masks[place] & symbol_bit) != 0) return rank;
    masks[place] = uint8_t(masks[place] | symbol_bit);
  } else {
    context->group_bits[group_byte] = uint8_t(context->group_bits[group_byte] | group_bit);
    resize_array(run, run->mask_pools, context->inline_set, &context->mask_slot, context->last_group, place, true);
    context->last_group++;
    uint8_t* masks = set_masks(run, context);
    rank = symbols_before(context, masks, place);
    masks[place] = uint8_t(symbol_bit);
  }
  resize_array(run, run->count_pools, context->inline_counts, &context->count_slot, context->last_symbol, rank, true);
  context->last_symbol++;
  set_counts(run, context)[rank] = 0;
  return rank;
}

void set_fill(Run* run, ContextRecord* context) {
  assert(context->count_slot == NO_SLOT);
  // Adding the symbols one by one in ascending order moves the arrays
  // through a pool of every power of two, each taking a slot and giving it
  // back; those pools end as they began. Only the last pools keep a slot,
  // the first each hands out, and the record keeps in its inline bytes the
  // first four groups' masks and the first four symbols' counts.
  SlotPool* mask_pool = &run->mask_pools[set_pool_of(GROUPS - 1)];
  SlotPool* count_pool = &run->count_pools[set_pool_of(SYMBOLS - 1)];
  context->mask_slot = pool_take(run, mask_pool);
  context->count_slot = pool_take(run, count_pool);
  memset(pool_slot(mask_pool, context->mask_slot), 0xFF, GROUPS);
  memset(pool_slot(count_pool, context->count_slot), 0, SYMBOLS);
  memset(context->group_bits, 0xFF, sizeof context->group_bits);
  memset(context->inline_set, 0xFF, sizeof context->inline_set);
  memset(context->inline_counts, 0, sizeof context->inline_counts);
  context->last_group = GROUPS - 1;
  context->last_symbol = SYMBOLS - 1;
  context->total = 0;
  context->max_count = 0;
  context->rating = 0;
}

void set_remove(Run* run, ContextRecord* context, uint8_t rank) {
  assert(context->count_slot != NO_SLOT && context->last_symbol >= 1 && rank <= context->last_symbol);
  if (set_is_small(context)) {
    int after = context->last_symbol - rank;
    memmove(context->inline_set + rank, context->inline_set + rank + 1, size_t(after));
    memmove(context->inline_counts + rank, context->inline_counts + rank + 1, size_t(after));
    context->last_symbol--;
    return;
  }
  if (context->last_symbol == SET_INLINE) {
    set_shrink_masks(run, context, rank);
    return;
  }
  SymbolSpot spot = set_find_rank(run, context, rank);
  uint8_t* masks = set_masks(run, context);
  masks[spot.place] = uint8_t(masks[spot.place] & ~(1u << spot.mask_bit));
  if (masks[spot.place] == 0) {
    context->group_bits[spot.group_byte] = uint8_t(context->group_bits[spot.group_byte] & ~(1u << spot.group_bit));
    resize_array(run, run->mask_pools, context->inline_set, &context->mask_slot, context->last_group, spot.place, false);
    context->last_group--;
  }
  resize_array(run, run->count_pools, context->inline_counts, &context->count_slot, context->last_symbol, rank, false);
  context->last_symbol--;
}

}  // namespace kelm
