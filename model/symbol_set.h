// The set of symbols seen after a context, in ascending symbol order, with
// one 8-bit count per symbol. Ranks tie the encoder, the count array and the
// decoder together.
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/pool.h"

extern const uint8_t BIT_COUNT[256];

inline uint8_t* set_masks(const ContextRecord* context) {
  return pool_slot(&mask_pools[context->last_group], context->mask_slot);
}
inline uint8_t* set_counts(const ContextRecord* context) {
  return pool_slot(&count_pools[context->last_symbol], context->count_slot);
}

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

int set_symbol_at(const ContextRecord* context, uint8_t rank);
int set_rank_of(const ContextRecord* context, uint8_t symbol);
int set_add(ContextRecord* context, uint8_t symbol);
void set_remove(ContextRecord* context, uint8_t rank);
