#include "api/sinks.h"

#include <cstdlib>
#include <cstring>

#include "stream/failure.h"

namespace kelm::inline internal {

ptrdiff_t sinks_block_read(void* user, void* buffer, size_t capacity) {
  auto* source = static_cast<BlockSource*>(user);
  size_t n = source->left < capacity ? source->left : capacity;
  if (n != 0) memcpy(buffer, source->at, n);
  source->at += n;
  source->left -= n;
  return ptrdiff_t(n);
}

bool sinks_heap_room(HeapSink* sink, size_t more, size_t first, size_t most) {
  if (sink->capacity - sink->size >= more) return true;
  size_t wanted = sink->capacity < first ? first : sink->capacity;
  while (wanted - sink->size < more) {
    if (wanted > SIZE_MAX / 2) return false;
    wanted *= 2;
  }
  if (wanted > most) wanted = most;
  void* grown = realloc(sink->data, wanted);
  if (grown == nullptr) return false;
  sink->data = static_cast<uint8_t*>(grown);
  sink->capacity = wanted;
  return true;
}

int sinks_heap_write(void* user, const void* data, size_t size) {
  auto* sink = static_cast<HeapSink*>(user);
  if (!sinks_heap_room(sink, size, 4096, SIZE_MAX)) {
    sink->refused = true;
    return 1;
  }
  memcpy(sink->data + sink->size, data, size);
  sink->size += size;
  return 0;
}

int sinks_block_write(void* user, const void* data, size_t size) {
  auto* sink = static_cast<BlockSink*>(user);
  size_t room = sink->capacity - sink->size;
  size_t n = size < room ? size : room;
  if (n != 0) memcpy(sink->at + sink->size, data, n);
  sink->size += n;
  if (n == size) return 0;
  sink->over = true;
  return 1;
}

ptrdiff_t sinks_caller_read(void* user, void* buffer, size_t capacity) {
  auto* c = static_cast<CallerCallbacks*>(user);
  try {
    return c->read(c->read_user, buffer, capacity);
  }
  KELM_PASS_CANCELLATION
  catch (...) {
    c->read_threw = true;
    return -1;
  }
}

int sinks_caller_write(void* user, const void* data, size_t size) {
  auto* c = static_cast<CallerCallbacks*>(user);
  try {
    return c->write(c->write_user, data, size);
  }
  KELM_PASS_CANCELLATION
  catch (...) {
    c->write_threw = true;
    return 1;
  }
}

}  // namespace kelm
