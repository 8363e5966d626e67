#include "model/history.h"

#include <cassert>

#include "model/memory.h"
#include "programs/console.h"

HistoryBuffer history;

static RefQueue* chunk_refs(HistoryPos position) { return &history.chunks[history_chunk_of(position)].refs; }

// The tree reads only the strings of existing contexts and the window of the
// newest chunk and the READ_SPAN before it (the current context's
// occurrence, children, moved starts). The oldest chunk of the window counts:
// a start moved MAX_ORDER bytes back lands there, right after its old start,
// perhaps the chunk's last reader, was removed. A chunk outside the window,
// with no context string reaching into it, is never read again and gives
// its bytes back.
static bool chunk_in_window(uint32_t chunk) { return chunk + READ_SPAN >= uint32_t(history.chunk_count) - 1; }

static void chunk_release_if_unread(uint32_t chunk) {
  HistoryChunk* entry = &history.chunks[chunk];
  if (entry->readers != 0 || entry->bytes == nullptr || chunk_in_window(chunk)) return;
  memory_free(entry->bytes);
  entry->bytes = nullptr;
}

static uint32_t span_end(uint32_t chunk) {
  uint32_t last = uint32_t(history.chunk_count) - 1;
  return chunk + READ_SPAN < last ? chunk + READ_SPAN : last;
}

static void start_added(HistoryPos position) {
  uint32_t chunk = history_chunk_of(position);
  if (history.chunks[chunk].starts++ != 0) return;
  for (uint32_t reader = chunk; reader <= span_end(chunk); reader++) history.chunks[reader].readers++;
}

static void start_removed(HistoryPos position) {
  uint32_t chunk = history_chunk_of(position);
  assert(history.chunks[chunk].starts > 0);
  if (--history.chunks[chunk].starts != 0) return;
  for (uint32_t reader = chunk; reader <= span_end(chunk); reader++) {
    history.chunks[reader].readers--;
    chunk_release_if_unread(reader);
  }
}

// A new chunk is read by the starts of the READ_SPAN chunks before it, and
// pushes the oldest chunk of the window out.
static void chunk_started(uint32_t chunk) {
  HistoryChunk* entry = &history.chunks[chunk];
  entry->starts = 0;
  entry->readers = 0;
  uint32_t first = chunk > READ_SPAN ? chunk - READ_SPAN : 0;
  for (uint32_t writer = first; writer < chunk; writer++) entry->readers += history.chunks[writer].starts != 0;
  if (chunk > READ_SPAN) chunk_release_if_unread(chunk - READ_SPAN - 1);
}

HistoryPos history_append(uint8_t byte) {
  HistoryPos position = history.length;
  uint32_t offset = position & CHUNK_MASK;
  uint32_t chunk = position >> CHUNK_BITS;
  if (offset == 0) {
    if (history.chunk_count == MAX_CHUNKS) fatal_error("Input too large\n");
    void* grown =
        memory_realloc(MEMORY_HISTORY_TABLE, history.chunks, (size_t(history.chunk_count) + 1) * sizeof(HistoryChunk));
    if (grown == nullptr) fatal_error("No memory for history.\n");
    history.chunks = static_cast<HistoryChunk*>(grown);
    history.chunk_count++;
    HistoryChunk* entry = &history.chunks[chunk];
    entry->bytes = static_cast<uint8_t*>(memory_alloc(MEMORY_HISTORY_BYTES, CHUNK_SIZE));
    if (entry->bytes == nullptr) fatal_error("No memory for history.\n");
    refqueue_init(&entry->refs);
    chunk_started(chunk);
  }
  history.chunks[chunk].bytes[offset] = byte;
  history.length++;
  return position;
}

RefIndex history_add_ref(HistoryPos position, int32_t context_index) {
  start_added(position);
  return refqueue_push(chunk_refs(position), context_index);
}

void history_drop_start(HistoryPos position) { start_removed(position); }

void history_move_ref(HistoryPos from, HistoryPos to, RefIndex node) {
  refqueue_move_to_tail(chunk_refs(from), chunk_refs(to), node);
  // Within one chunk the count of starts would fall and rise again: the
  // chunk and those after it lie in the window (the new start is at most
  // MAX_ORDER bytes back), so even a count that touched zero frees nothing.
  if (history_chunk_of(from) == history_chunk_of(to)) return;
  start_removed(from);
  start_added(to);
}

int history_stash_ref(HistoryPos position, int32_t context_index) {
  return refqueue_stash_head(chunk_refs(position), context_index);
}

RefIndex history_restore_ref(HistoryPos position) { return refqueue_restore_head(chunk_refs(position)); }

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

RefIndex history_next_victim_node() {
  uint32_t last = uint32_t(history.oldest_chunk) + 1;
  for (uint32_t chunk = history.oldest_chunk; chunk < history.chunk_count && chunk <= last; chunk++) {
    RefIndex head = history.chunks[chunk].refs.head;
    if (head != NO_REF) return head;
  }
  return NO_REF;
}

void history_reset() {
  for (uint32_t chunk = 0; chunk < history.chunk_count; chunk++) memory_free(history.chunks[chunk].bytes);
  memory_free(history.chunks);
  history = HistoryBuffer{};
}
