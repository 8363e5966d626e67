// The newest coded bytes, in chunks, addressed by a 32-bit position (chunk
// number in the high bits, offset in the low bits), and per chunk of the
// whole history the queue of the contexts whose string starts there: the
// order of eviction.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "model/ref_queue.h"
#include "model/state.h"

namespace kelm::inline internal {

// The chunks whose bytes are kept: the newest, being written, and the one
// before it, where the contexts that learned the last bytes have their
// starts (a start moves back at most MAX_ORDER bytes, less than one chunk of
// the product build). Older bytes are given back whatever still starts
// there: a live context's string is also the path of its trie node, which
// spells it (trie_spell).
constexpr uint32_t HELD_CHUNKS = 2;

// The most heap the history holds at once (history.cpp proves it), and
// what it holds now: every block it took, until history_reset.
constexpr uint64_t HISTORY_HELD_BOUND =
    uint64_t(HELD_CHUNKS) * CHUNK_SIZE + MAX_ORDER + uint64_t(MAX_CHUNKS) * sizeof(HistoryChunk);
size_t history_held_bytes(Run* run);

inline uint32_t history_chunk_of(HistoryPos position) { return position >> CHUNK_BITS; }

// Whether the bytes from this position to the newest are still held: the
// string of a context that starts here can be read from the history.
inline bool history_holds(Run* run, HistoryPos position) {
  return history_chunk_of(position) + HELD_CHUNKS >= uint32_t(run->history.chunk_count);
}

HistoryPos history_append(Run* run, uint8_t byte);
// Only where history_holds says the bytes are.
inline uint8_t history_byte(Run* run, HistoryPos position) {
  assert(history_holds(run, position) && position < run->history.length);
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
// Room for the MAX_ORDER bytes of a string spelled from the trie, kept for
// the run once first asked for.
uint8_t* history_spelling(Run* run);

// Empties the history for a new model, keeping the table and the chunks'
// blocks for it.
void history_clear(Run* run);
// Frees every chunk and the table.
void history_reset(Run* run);

}  // namespace kelm
