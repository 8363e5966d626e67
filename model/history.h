// Every coded byte, in chunks, addressed by a 32-bit position (chunk number
// in the high bits, offset in the low bits), and per chunk the queue of the
// contexts whose string starts there: the order of eviction.
#pragma once

#include <cstdint>

#include "model/ref_queue.h"
#include "model/sizes.h"

using HistoryPos = uint32_t;

struct HistoryChunk {
  uint8_t* bytes;  // CHUNK_SIZE bytes
  RefQueue refs;
};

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
RefNode* history_add_ref(HistoryPos position, int32_t context_index);
void history_remove_ref(HistoryPos position, RefNode* node);
int history_stash_ref(HistoryPos position, int32_t context_index);
RefNode* history_restore_ref(HistoryPos position);
int32_t history_oldest_ref();

// Frees every chunk, for a fresh run.
void history_reset();
