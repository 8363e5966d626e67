#include "model/history.h"

#include <cassert>
#include <cstring>

#include "model/memory.h"
#include "stream/failure.h"

namespace kelm::inline internal {


static RefQueue* chunk_refs(Run* run, HistoryPos position) { return &run->history.chunks[history_chunk_of(position)].refs; }

// The tree reads only the strings of existing contexts and the window of the
// newest chunk and the READ_SPAN before it (the current context's
// occurrence, children, moved starts). The oldest chunk of the window counts:
// a start moved MAX_ORDER bytes back lands there, right after its old start,
// perhaps the chunk's last reader, was removed. A chunk outside the window,
// with no context string reaching into it, is never read again and gives
// its bytes back.
static bool chunk_in_window(Run* run, uint32_t chunk) { return chunk + READ_SPAN >= uint32_t(run->history.chunk_count) - 1; }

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

static void chunk_release_if_unread(Run* run, uint32_t chunk) {
  HistoryChunk* entry = &run->history.chunks[chunk];
  if (entry->readers != 0 || entry->bytes == nullptr || chunk_in_window(run, chunk)) return;
  spare_push(&run->history, entry->bytes);
  entry->bytes = nullptr;
}

static uint32_t span_end(Run* run, uint32_t chunk) {
  uint32_t last = uint32_t(run->history.chunk_count) - 1;
  return chunk + READ_SPAN < last ? chunk + READ_SPAN : last;
}

static void start_added(Run* run, HistoryPos position) {
  uint32_t chunk = history_chunk_of(position);
  if (run->history.chunks[chunk].starts++ != 0) return;
  for (uint32_t reader = chunk; reader <= span_end(run, chunk); reader++) run->history.chunks[reader].readers++;
}

static void start_removed(Run* run, HistoryPos position) {
  uint32_t chunk = history_chunk_of(position);
  assert(run->history.chunks[chunk].starts > 0);
  if (--run->history.chunks[chunk].starts != 0) return;
  for (uint32_t reader = chunk; reader <= span_end(run, chunk); reader++) {
    run->history.chunks[reader].readers--;
    chunk_release_if_unread(run, reader);
  }
}

// A new chunk is read by the starts of the READ_SPAN chunks before it, and
// pushes the oldest chunk of the window out.
static void chunk_started(Run* run, uint32_t chunk) {
  HistoryChunk* entry = &run->history.chunks[chunk];
  entry->starts = 0;
  entry->readers = 0;
  uint32_t first = chunk > READ_SPAN ? chunk - READ_SPAN : 0;
  for (uint32_t writer = first; writer < chunk; writer++) entry->readers += run->history.chunks[writer].starts != 0;
  if (chunk > READ_SPAN) chunk_release_if_unread(run, chunk - READ_SPAN - 1);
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
    run->history.chunk_count++;
    HistoryChunk* entry = &run->history.chunks[chunk];
    entry->bytes = spare_pop(&run->history);
    if (entry->bytes == nullptr) {
      entry->bytes = static_cast<uint8_t*>(memory_alloc(run, MEMORY_HISTORY_BYTES, CHUNK_SIZE));
      if (entry->bytes == nullptr) memory_fail(MEMORY_HISTORY_BYTES);
    }
    refqueue_init(&entry->refs);
    chunk_started(run, chunk);
  }
  run->history.chunks[chunk].bytes[offset] = byte;
  run->history.length++;
  return position;
}

RefIndex history_add_ref(Run* run, HistoryPos position, int32_t context_index) {
  start_added(run, position);
  return refqueue_push(run, chunk_refs(run, position), context_index);
}

void history_drop_start(Run* run, HistoryPos position) { start_removed(run, position); }

void history_move_ref(Run* run, HistoryPos from, HistoryPos to, RefIndex node) {
  refqueue_move_to_tail(run, chunk_refs(run, from), chunk_refs(run, to), node);
  // Within one chunk the count of starts would fall and rise again: the
  // chunk and those after it lie in the window (the new start is at most
  // MAX_ORDER bytes back), so even a count that touched zero frees nothing.
  if (history_chunk_of(from) == history_chunk_of(to)) return;
  start_removed(run, from);
  start_added(run, to);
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
  memory_free(run->history.chunks);
  run->history = HistoryBuffer{};
}

}  // namespace kelm
