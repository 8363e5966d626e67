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

int sinks_heap_write(void* user, const void* data, size_t size) {
  auto* sink = static_cast<HeapSink*>(user);
  if (size > sink->capacity - sink->size) {
    size_t wanted = sink->capacity < 4096 ? 4096 : sink->capacity;
    while (wanted - sink->size < size) {
      if (wanted > SIZE_MAX / 2) {
        sink->refused = true;
        return 1;
      }
      wanted *= 2;
    }
    void* grown = realloc(sink->data, wanted);
    if (grown == nullptr) {
      sink->refused = true;
      return 1;
    }
    sink->data = static_cast<uint8_t*>(grown);
    sink->capacity = wanted;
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
