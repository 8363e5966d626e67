#include "model/history.h"

#include <cassert>
#include <cstring>

#include "model/memory.h"
#include "stream/failure.h"

namespace kelm::inline internal {

static RefQueue* chunk_refs(Run* run, HistoryPos position) { return &run->history.chunks[history_chunk_of(position)].refs; }

static_assert(CHUNK_SIZE >= sizeof(uint8_t*), "a kept chunk block holds the address of the next");

static void spare_push(HistoryBuffer* h, uint8_t* bytes) {
  memcpy(bytes, &h->spare, sizeof h->spare);
  h->spare = bytes;
  memory_poison(bytes + sizeof h->spare, CHUNK_SIZE - sizeof h->spare);
}

static uint8_t* spare_pop(HistoryBuffer* h) {
  uint8_t* bytes = h->spare;
  if (bytes == nullptr) return nullptr;
  memcpy(&h->spare, bytes, sizeof h->spare);
  memory_unpoison(bytes, CHUNK_SIZE);
  return bytes;
}

// What the history can hold, whatever the input, the number of records and
// the orders of their strings: at most
//
//   HELD_CHUNKS * CHUNK_SIZE                 the chunks' blocks, live or spare
//   + MAX_ORDER                              the spelling room
//   + MAX_CHUNKS * sizeof(HistoryChunk)      the table of chunks
//
// bytes of heap, HISTORY_HELD_BOUND below: 2 * 65536 + 65535 + 65535 * 24 =
// 1,769,447 bytes (1.69 MiB) in the product build, with its table of 131072
// records and strings up to order 65535; neither appears in the sum.
//
// Blocks. A block is allocated only here, at the first byte of a chunk, and
// only when no block is spare; blocks are given back to the spare list, never
// to the heap, until history_reset. Before a chunk takes its block, the chunk
// HELD_CHUNKS back gives its block up, so at most HELD_CHUNKS - 1 chunks have
// one; the new chunk takes a spare block or, when there is none, every block
// ever allocated is held by those chunks, and the new one makes at most
// HELD_CHUNKS. history_clear moves every held block to the spare list, so a
// new model of the run allocates none until it holds more than the last did.
//
// Nothing read needs a block given back. The model reads the history in two
// ways: the newest byte, which the newest chunk holds; and a context's
// string, from the history only where history_holds(start) says its chunk is
// held, which then holds every byte after it too (the held chunks are the
// newest, and a string ends before the newest byte). Every other read of a
// string spells it from the trie: a live context is bound to a node, a node
// lives while it is bound or leads to a node that is, and the path from the
// root to it is the context's string, so the trie keeps every byte a live
// context can read, within the nodes it has for the model anyway. Those bytes
// are the trie's, bounded with it, and cost the history nothing.
//
// Spelling room: one block of MAX_ORDER bytes, the longest string, taken at
// the first spelled lookup and kept until history_reset.
//
// Table: one entry per chunk started in the model, at most MAX_CHUNKS (the
// coding step begins a new model before a byte would pass the last chunk);
// it grows to the count of the largest model and never shrinks until
// history_reset.
//
// So every block the history has taken stays with it until the run is freed,
// and what it holds at the end of a run is the most it held during it:
// history_held_bytes, which the tests check against the bound.
static_assert(HISTORY_HELD_BOUND ==
                  uint64_t(HELD_CHUNKS) * CHUNK_SIZE + MAX_ORDER + uint64_t(MAX_CHUNKS) * sizeof(HistoryChunk),
              "the bound is the sum above");
static_assert(CHUNK_BITS != 16 || sizeof(HistoryChunk) != 24 || HISTORY_HELD_BOUND == 1769447,
              "the product build's figure above");

// A new chunk pushes the chunk HELD_CHUNKS back out of the held ones.
static void chunk_give_back_oldest(Run* run, uint32_t chunk) {
  if (chunk < HELD_CHUNKS) return;
  HistoryChunk* entry = &run->history.chunks[chunk - HELD_CHUNKS];
  spare_push(&run->history, entry->bytes);
  entry->bytes = nullptr;
}

HistoryPos history_append(Run* run, uint8_t byte) {
  // The coding step begins a fresh model before a byte could pass the last
  // chunk (coding_learn), so no input comes here with a full history.
  assert(run->history.length < HISTORY_CAPACITY);
  HistoryPos position = run->history.length;
  uint32_t offset = position & CHUNK_MASK;
  uint32_t chunk = position >> CHUNK_BITS;
  if (offset == 0) {
    if (chunk >= run->history.table_size) {
      void* grown = memory_realloc(run, MEMORY_HISTORY_TABLE, run->history.chunks, (size_t(chunk) + 1) * sizeof(HistoryChunk));
      if (grown == nullptr) memory_fail(MEMORY_HISTORY_TABLE);
      run->history.chunks = static_cast<HistoryChunk*>(grown);
      run->history.table_size = chunk + 1;
    }
    chunk_give_back_oldest(run, chunk);
    HistoryChunk* entry = &run->history.chunks[chunk];
    entry->bytes = spare_pop(&run->history);
    if (entry->bytes == nullptr) {
      entry->bytes = static_cast<uint8_t*>(memory_alloc(run, MEMORY_HISTORY_BYTES, CHUNK_SIZE));
      if (entry->bytes == nullptr) memory_fail(MEMORY_HISTORY_BYTES);
    }
    refqueue_init(&entry->refs);
    run->history.chunk_count++;
  }
  run->history.chunks[chunk].bytes[offset] = byte;
  run->history.length++;
  return position;
}

uint8_t* history_spelling(Run* run) {
  if (run->history.spelling == nullptr) {
    run->history.spelling = static_cast<uint8_t*>(memory_alloc(run, MEMORY_HISTORY_BYTES, MAX_ORDER));
    if (run->history.spelling == nullptr) memory_fail(MEMORY_HISTORY_BYTES);
  }
  return run->history.spelling;
}

size_t history_held_bytes(Run* run) {
  const HistoryBuffer* h = &run->history;
  size_t blocks = 0;
  for (uint32_t chunk = 0; chunk < h->chunk_count; chunk++) blocks += h->chunks[chunk].bytes != nullptr;
  // A spare block holds the address of the next in its first bytes.
  for (const uint8_t* bytes = h->spare; bytes != nullptr; blocks++) {
    const uint8_t* next;
    memcpy(&next, static_cast<const void*>(bytes), sizeof next);
    bytes = next;
  }
  return blocks * CHUNK_SIZE + (h->spelling != nullptr ? MAX_ORDER : 0) + size_t(h->table_size) * sizeof(HistoryChunk);
}

RefIndex history_add_ref(Run* run, HistoryPos position, int32_t context_index) {
  return refqueue_push(run, chunk_refs(run, position), context_index);
}

void history_move_ref(Run* run, HistoryPos from, HistoryPos to, RefIndex node) {
  refqueue_move_to_tail(run, chunk_refs(run, from), chunk_refs(run, to), node);
}

bool history_stash_ref(Run* run, HistoryPos position, int32_t context_index) {
  return refqueue_stash_head(run, chunk_refs(run, position), context_index);
}

RefIndex history_restore_ref(Run* run, HistoryPos position) { return refqueue_restore_head(run, chunk_refs(run, position)); }

int32_t history_oldest_ref(Run* run) {
  assert(run->history.chunk_count > 0);
  // The newest chunk is never passed: it may still receive references.
  for (;;) {
    int32_t value = refqueue_pop(run, &run->history.chunks[run->history.oldest_chunk].refs);
    if (value != REF_NONE) return value;
    if (run->history.oldest_chunk + 1 >= run->history.chunk_count) break;
    run->history.oldest_chunk++;
  }
  // Every reference lies in chunks already passed. Take the first in line in
  // the lowest of them, which both programs find alike.
  for (uint32_t chunk = 0; chunk < run->history.oldest_chunk; chunk++) {
    int32_t value = refqueue_pop(run, &run->history.chunks[chunk].refs);
    if (value != REF_NONE) return value;
  }
  run_fail(KELM_OUT_OF_MEMORY, "No context left to evict");
}

RefIndex history_next_victim_node(Run* run) {
  uint32_t last = uint32_t(run->history.oldest_chunk) + 1;
  for (uint32_t chunk = run->history.oldest_chunk; chunk < run->history.chunk_count && chunk <= last; chunk++) {
    RefIndex head = run->history.chunks[chunk].refs.head;
    if (head != NO_REF) return head;
  }
  return NO_REF;
}

void history_clear(Run* run) {
  HistoryBuffer* h = &run->history;
  for (uint32_t chunk = 0; chunk < h->chunk_count; chunk++) {
    if (h->chunks[chunk].bytes != nullptr) spare_push(h, h->chunks[chunk].bytes);
  }
  h->chunk_count = 0;
  h->oldest_chunk = 0;
  h->length = 0;
}

void history_reset(Run* run) {
  history_clear(run);
  for (uint8_t* bytes = spare_pop(&run->history); bytes != nullptr; bytes = spare_pop(&run->history)) memory_free(bytes);
  memory_free(run->history.spelling);
  memory_free(run->history.chunks);
  run->history = HistoryBuffer{};
}

}  // namespace kelm
