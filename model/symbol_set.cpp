#include "model/symbol_set.h"

#include <bit>
#include <cassert>
#include <cstring>

#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
const uint8_t BIT_COUNT[256] = {B6(0), B6(1), B6(1), B6(2)};
#undef B2
#undef B4
#undef B6

// Place of the group of a symbol in the mask array: present groups before it.
static int group_place(const ContextRecord* context, uint8_t symbol) {
  int j = symbol >> 6;
  int place = BIT_COUNT[context->group_bits[j] & ((1u << ((symbol >> 3) & 7)) - 1)];
  for (int i = 0; i < j; i++) place += BIT_COUNT[context->group_bits[i]];
  return place;
}

// Symbols in the first `place` mask bytes, eight bytes at a time; never reads
// past them, as the array ends there.
static int symbols_before(const uint8_t* masks, int place) {
  int rank = 0;
  int q = 0;
  for (; q + 8 <= place; q += 8) {
    uint64_t word;
    memcpy(&word, masks + q, sizeof word);
    rank += set_bits_in(word);
  }
  for (; q < place; q++) rank += BIT_COUNT[masks[q]];
  return rank;
}

int set_rank_of(const ContextRecord* context, uint8_t symbol) {
  if (set_is_full(context)) return symbol;
  int j = symbol >> 6;
  unsigned group_bit = 1u << ((symbol >> 3) & 7);
  if ((context->group_bits[j] & group_bit) == 0) return -1;
  int place = group_place(context, symbol);
  const uint8_t* masks = set_masks(context);
  unsigned symbol_bit = 1u << (symbol & 7);
  if ((masks[place] & symbol_bit) == 0) return -1;
  return BIT_COUNT[masks[place] & (symbol_bit - 1)] + symbols_before(masks, place);
}

// Where the symbol of a rank lives: its group byte and bit, its mask place
// and its bit within the mask byte.
struct SymbolSpot {
  int symbol;
  int j, k, place, b;
};

static SymbolSpot set_find_rank(const ContextRecord* context, int n) {
  const uint8_t* masks = set_masks(context);
  int place = 0;
  for (uint32_t groups = set_groups(context); groups != 0; groups &= groups - 1) {
    int g = std::countr_zero(groups);
    unsigned m = masks[place];
    if (BIT_COUNT[m] > n) {
      for (; n > 0; n--) m &= m - 1;
      int b = std::countr_zero(m);
      return SymbolSpot{g * 8 + b, g >> 3, g & 7, place, b};
    }
    n -= BIT_COUNT[m];
    place++;
  }
  return SymbolSpot{-1, 0, 0, 0, 0};
}

int set_symbol_at(const ContextRecord* context, uint8_t rank) {
  return set_is_full(context) ? rank : set_find_rank(context, rank).symbol;
}

// Opens (`insert`) or closes a gap at `at` in an array of old_last + 1 bytes.
// In place while the length stays within the array's pool; otherwise the
// array moves to the pool of the new length, whose slot is taken before the
// old one is released.
static int32_t resize_array(SlotPool* pools, int old_last, int32_t old_slot, int at, bool insert) {
  int new_last = insert ? old_last + 1 : old_last - 1;
  int old_len = old_last + 1;
  SlotPool* from_pool = &pools[set_pool_of(old_last)];
  SlotPool* to_pool = &pools[set_pool_of(new_last)];
  if (from_pool == to_pool) {
    uint8_t* bytes = pool_slot(from_pool, old_slot);
    if (insert) {
      memmove(bytes + at + 1, bytes + at, size_t(old_len - at));
    } else {
      memmove(bytes + at, bytes + at + 1, size_t(old_len - at - 1));
    }
    return old_slot;
  }
  int32_t new_slot = pool_take(to_pool);
  uint8_t* to = pool_slot(to_pool, new_slot);
  const uint8_t* from = pool_slot(from_pool, old_slot);
  memcpy(to, from, size_t(at));
  if (insert) {
    memcpy(to + at + 1, from + at, size_t(old_len - at));
  } else {
    memcpy(to + at, from + at + 1, size_t(old_len - at - 1));
  }
  pool_release(from_pool, old_slot);
  return new_slot;
}

int set_add(ContextRecord* context, uint8_t symbol) {
  if (context->count_slot == NO_SLOT) {
    context->count_slot = pool_take(&count_pools[0]);
    context->mask_slot = pool_take(&mask_pools[0]);
    *pool_slot(&count_pools[0], context->count_slot) = 0;
    *pool_slot(&mask_pools[0], context->mask_slot) = uint8_t(1u << (symbol & 7));
    memset(context->group_bits, 0, sizeof context->group_bits);
    context->group_bits[symbol >> 6] = uint8_t(1u << ((symbol >> 3) & 7));
    context->last_symbol = 0;
    context->total = 0;
    context->max_count = 0;
    context->last_group = 0;
    return 0;
  }
  int j = symbol >> 6;
  unsigned group_bit = 1u << ((symbol >> 3) & 7);
  unsigned symbol_bit = 1u << (symbol & 7);
  int place = group_place(context, symbol);
  int rank;
  if ((context->group_bits[j] & group_bit) != 0) {
    uint8_t* masks = set_masks(context);
    rank = BIT_COUNT[masks[place] & (symbol_bit - 1)] + symbols_before(masks, place);
    if ((masks[place] & symbol_bit) != 0) return rank;
    masks[place] = uint8_t(masks[place] | symbol_bit);
  } else {
    context->group_bits[j] = uint8_t(context->group_bits[j] | group_bit);
    context->mask_slot = resize_array(mask_pools, context->last_group, context->mask_slot, place, true);
    context->last_group++;
    uint8_t* masks = set_masks(context);
    rank = symbols_before(masks, place);
    masks[place] = uint8_t(symbol_bit);
  }
  context->count_slot = resize_array(count_pools, context->last_symbol, context->count_slot, rank, true);
  context->last_symbol++;
  set_counts(context)[rank] = 0;
  return rank;
}

void set_remove(ContextRecord* context, uint8_t rank) {
  assert(context->count_slot != NO_SLOT && context->last_symbol >= 1 && rank <= context->last_symbol);
  SymbolSpot spot = set_find_rank(context, rank);
  uint8_t* masks = set_masks(context);
  masks[spot.place] = uint8_t(masks[spot.place] & ~(1u << spot.b));
  if (masks[spot.place] == 0) {
    context->group_bits[spot.j] = uint8_t(context->group_bits[spot.j] & ~(1u << spot.k));
    context->mask_slot = resize_array(mask_pools, context->last_group, context->mask_slot, spot.place, false);
    context->last_group--;
  }
  context->count_slot = resize_array(count_pools, context->last_symbol, context->count_slot, rank, false);
  context->last_symbol--;
}
