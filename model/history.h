// Every coded byte, in chunks, addressed by a 32-bit position (chunk number
// in the high bits, offset in the low bits), and per chunk the queue of the
// contexts whose string starts there: the order of eviction.
#pragma once

#include <cstdint>

#include "model/ref_queue.h"
#include "model/state.h"

namespace kelm::inline internal {

// A string is at most MAX_ORDER bytes long, so one that starts in chunk c
// ends at most READ_SPAN chunks later, and one that ends at the newest byte
// starts at most READ_SPAN chunks back.
constexpr uint32_t READ_SPAN = (uint32_t(MAX_ORDER) + CHUNK_SIZE - 1) >> CHUNK_BITS;

inline uint32_t history_chunk_of(HistoryPos position) { return position >> CHUNK_BITS; }

HistoryPos history_append(Run* run, uint8_t byte);
inline uint8_t history_byte(Run* run, HistoryPos position) {
  return run->history.chunks[position >> CHUNK_BITS].bytes[position & CHUNK_MASK];
}
RefIndex history_add_ref(Run* run, HistoryPos position, int32_t context_index);
// A context's start moves from `from` to `to`: out of the old chunk's queue,
// in at the tail of the new one's, keeping its node.
void history_move_ref(Run* run, HistoryPos from, HistoryPos to, RefIndex node);
// Holds a context's reference out of reach of eviction while a lookup on
// its behalf runs (see refqueue_stash_head): true if it was stashed and must
// be restored.
bool history_stash_ref(Run* run, HistoryPos position, int32_t context_index);
RefIndex history_restore_ref(Run* run, HistoryPos position);
int32_t history_oldest_ref(Run* run);
// The queue node the next history_oldest_ref would most likely take from,
// without taking it: NO_REF when the oldest chunks have none in line.
RefIndex history_next_victim_node(Run* run);
// The evicted context's string is gone from the tree: its start no longer
// keeps the chunk's bytes.
void history_drop_start(Run* run, HistoryPos position);

// Empties the history for a new model, keeping the table and the chunks'
// blocks for it.
void history_clear(Run* run);
// Frees every chunk and the table.
void history_reset(Run* run);

}  // namespace kelm
