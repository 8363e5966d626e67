// The model's sizes and limits, and the build knobs that shrink them. Every
// one of them is part of the compressed format.
#pragma once

#include <bit>
#include <cstdint>

#include "stream/arith_coder.h"

namespace kelm::inline internal {

// Build knobs: a test build shrinks the table and the chunks so that the
// rare eviction paths run thousands of times on small inputs. The product
// build always uses the defaults.
#ifndef KELM_CONTEXT_CAPACITY
#define KELM_CONTEXT_CAPACITY 131072
#endif
#ifndef KELM_CHUNK_BITS
#define KELM_CHUNK_BITS 16
#endif

constexpr int32_t CONTEXT_CAPACITY = KELM_CONTEXT_CAPACITY;

// History positions are 32-bit: chunk number in the high bits, offset low.
constexpr uint32_t CHUNK_BITS = KELM_CHUNK_BITS;
constexpr uint32_t CHUNK_SIZE = 1u << CHUNK_BITS;
constexpr uint32_t CHUNK_MASK = CHUNK_SIZE - 1;
constexpr uint32_t MAX_CHUNKS = 65535;  // the chunk count is 16 bits wide
constexpr uint64_t HISTORY_CAPACITY = uint64_t(MAX_CHUNKS) << CHUNK_BITS;  // bytes one model learns

// Orders are 16-bit; the order -1 context carries the all-ones value.
constexpr uint16_t ORDER_MINUS_ONE = 0xFFFF;
constexpr uint16_t MAX_ORDER = 0xFFFF;

// Statistics limits: counts are 8-bit, totals 16-bit.
constexpr uint8_t MAX_COUNT = 254;
constexpr uint16_t TOTAL_LIMIT = 16318;
constexpr int SYMBOLS = 256;
constexpr int GROUPS = 32;  // of eight symbols each

// Escape table: 512 pairs of 8-bit counts.
constexpr int ESCAPE_TABLE_BYTES = 1024;
constexpr unsigned ESCAPE_PAIR_MAX_TOTAL = 254 + 254;

// A file written by the compressor never makes the decoder read more than
// 14 bits past its end (16 bits of look-ahead minus the 2 closing bits),
// and an empty file costs 16 at the start. More than this means damage.
constexpr uint64_t MAX_BITS_PAST_END = 16;

static_assert(CONTEXT_CAPACITY >= 2, "the root needs company to evict");
static_assert(CONTEXT_CAPACITY <= 0x7FFFFFF0, "context indices leave room for the negative marks");
static_assert(CHUNK_BITS >= 4 && CHUNK_BITS <= 16, "chunks of 16 bytes to 64 KiB");
static_assert(uint64_t(MAX_CHUNKS) << CHUNK_BITS <= (uint64_t(1) << 32),
              "history positions must fit 32 bits");
static_assert(GROUPS * 8 == SYMBOLS, "a group is the eight symbols of one mask byte");
// The count sums, exclusion and the small symbol sets read arrays of bytes as
// words and take byte k of an array as bits 8k to 8k + 7 of its word.
static_assert(std::endian::native == std::endian::little, "the byte arrays of the model are read as little-endian words");
static_assert(uint64_t(255) * 65536u + 1 < (uint64_t(1) << 24), "a context's stored rating fits 24 bits");

// What the model hands the coder: every total it codes with stays below the
// coder's smallest range.
static_assert(TOTAL_LIMIT + 1 < CODER_MIN_RANGE, "context totals stay below the coder's smallest range");
static_assert(ESCAPE_PAIR_MAX_TOTAL < CODER_MIN_RANGE, "escape totals stay below the coder's smallest range");
static_assert(SYMBOLS < CODER_MIN_RANGE, "the order -1 total stays below the coder's smallest range");

// The child fetch runs in a window of FETCH_WINDOW bytes when the window
// before made at least FETCH_BINDS contexts (coding.cpp).
constexpr uint32_t FETCH_WINDOW = 4096;
constexpr uint32_t FETCH_BINDS = FETCH_WINDOW / 32;

}  // namespace kelm
