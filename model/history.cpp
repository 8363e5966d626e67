#include "model/history.h"

#include <cassert>
#include <cstdlib>

#include "programs/console.h"

HistoryBuffer history;

static RefQueue* chunk_refs(HistoryPos position) { return &history.chunks[history_chunk_of(position)].refs; }

HistoryPos history_append(uint8_t byte) {
  HistoryPos position = history.length;
  uint32_t offset = position & CHUNK_MASK;
  uint32_t chunk = position >> CHUNK_BITS;
  if (offset == 0) {
    if (history.chunk_count == MAX_CHUNKS) fatal_error("Input too large\n");
    void* grown = realloc(history.chunks, (size_t(history.chunk_count) + 1) * sizeof(HistoryChunk));
    if (grown == nullptr) fatal_error("No memory for history.\n");
    history.chunks = static_cast<HistoryChunk*>(grown);
    history.chunk_count++;
    HistoryChunk* entry = &history.chunks[chunk];
    entry->bytes = static_cast<uint8_t*>(malloc(CHUNK_SIZE));
    if (entry->bytes == nullptr) fatal_error("No memory for history.\n");
    refqueue_init(&entry->refs);
  }
  history.chunks[chunk].bytes[offset] = byte;
  history.length++;
  return position;
}

RefNode* history_add_ref(HistoryPos position, int32_t context_index) {
  return refqueue_push(chunk_refs(position), context_index);
}

void history_remove_ref(HistoryPos position, RefNode* node) { refqueue_unlink(chunk_refs(position), node); }

int history_stash_ref(HistoryPos position, int32_t context_index) {
  return refqueue_stash_head(chunk_refs(position), context_index);
}

RefNode* history_restore_ref(HistoryPos position) { return refqueue_restore_head(chunk_refs(position)); }

int32_t history_oldest_ref() {
  assert(history.chunk_count > 0);
  // The newest chunk is never passed: it may still receive references.
  for (;;) {
    int32_t value = refqueue_pop(&history.chunks[history.oldest_chunk].refs);
    if (value != REF_NONE) return value;
    if (history.oldest_chunk + 1 >= history.chunk_count) break;
    history.oldest_chunk++;
  }
  // Every reference lies in chunks already passed. Take the first in line in
  // the lowest of them, which both programs find alike.
  for (uint32_t chunk = 0; chunk < history.oldest_chunk; chunk++) {
    int32_t value = refqueue_pop(&history.chunks[chunk].refs);
    if (value != REF_NONE) return value;
  }
  fatal_error("No context left to evict\n");
}

void history_reset() {
  for (uint32_t chunk = 0; chunk < history.chunk_count; chunk++) free(history.chunks[chunk].bytes);
  free(history.chunks);
  history = HistoryBuffer{};
}
