// Every coded byte, in chunks, addressed by a 32-bit position (chunk number
// in the high bits, offset in the low bits), and per chunk the queue of the
// contexts whose string starts there: the order of eviction.
#pragma once

#include <cstdint>

#include "model/ref_queue.h"
#include "model/sizes.h"

using HistoryPos = uint32_t;

struct HistoryChunk {
  uint8_t* bytes;  // CHUNK_SIZE bytes; null once nothing can read them again
  RefQueue refs;
  uint32_t starts;   // contexts whose recorded string starts in this chunk
  uint32_t readers;  // chunks from this one back READ_SPAN chunks with starts
};

// A string is at most MAX_ORDER bytes long, so one that starts in chunk c
// ends at most READ_SPAN chunks later, and one that ends at the newest byte
// starts at most READ_SPAN chunks back.
constexpr uint32_t READ_SPAN = (uint32_t(MAX_ORDER) + CHUNK_SIZE - 1) >> CHUNK_BITS;

struct HistoryBuffer {
  HistoryChunk* chunks;  // chunk_count entries
  uint16_t chunk_count;
  uint16_t oldest_chunk;
  uint32_t length;
};

extern HistoryBuffer history;

inline uint32_t history_chunk_of(HistoryPos position) { return position >> CHUNK_BITS; }

HistoryPos history_append(uint8_t byte);
inline uint8_t history_byte(HistoryPos position) {
  return history.chunks[position >> CHUNK_BITS].bytes[position & CHUNK_MASK];
}
RefIndex history_add_ref(HistoryPos position, int32_t context_index);
// A context's start moves from `from` to `to`: out of the old chunk's queue,
// in at the tail of the new one's, keeping its node.
void history_move_ref(HistoryPos from, HistoryPos to, RefIndex node);
int history_stash_ref(HistoryPos position, int32_t context_index);
RefIndex history_restore_ref(HistoryPos position);
int32_t history_oldest_ref();
// The queue node the next history_oldest_ref would most likely take from,
// without taking it: NO_REF when the oldest chunks have none in line.
RefIndex history_next_victim_node();
// The evicted context's string is gone from the tree: its start no longer
// keeps the chunk's bytes.
void history_drop_start(HistoryPos position);

// Frees every chunk, for a fresh run.
void history_reset();
