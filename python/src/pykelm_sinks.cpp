// kelm._kelm sinks - the caller's block as a read callback and a growing heap
// block as a write callback, for the one-shot calls. Both run without the
// interpreter lock, so they touch no Python object and use malloc only.
#include "pykelm.h"

#include <cstdlib>
#include <cstring>

ptrdiff_t pykelm_source_read(void* user, void* buffer, size_t capacity) {
  auto* source = static_cast<PykelmSource*>(user);
  size_t n = source->size - source->pos;
  if (n > capacity) n = capacity;
  std::memcpy(buffer, source->data + source->pos, n);
  source->pos += n;
  return static_cast<ptrdiff_t>(n);
}

void pykelm_sink_init(PykelmSink* sink, size_t first_capacity) {
  *sink = PykelmSink{nullptr, 0, 0, false};
  // A first guess only: the block doubles from there, so a wrong one costs
  // a few copies, never a failure.
  if (first_capacity > 0) pykelm_sink_reserve(sink, first_capacity);
  sink->failed = false;
}

bool pykelm_sink_reserve(PykelmSink* sink, size_t extra) {
  if (extra <= sink->capacity - sink->size) return true;
  if (extra > SIZE_MAX - sink->size) return false;
  size_t need = sink->size + extra;
  size_t capacity = sink->capacity < 4096 ? 4096 : sink->capacity;
  while (capacity < need) capacity = capacity > SIZE_MAX / 2 ? need : capacity * 2;
  void* grown = std::realloc(sink->data, capacity);
  if (grown == nullptr) {
    sink->failed = true;
    return false;
  }
  sink->data = static_cast<char*>(grown);
  sink->capacity = capacity;
  return true;
}

int pykelm_sink_write(void* user, const void* data, size_t size) {
  auto* sink = static_cast<PykelmSink*>(user);
  if (!pykelm_sink_reserve(sink, size)) return 1;
  std::memcpy(sink->data + sink->size, data, size);
  sink->size += size;
  return 0;
}

PyObject* pykelm_sink_take(PykelmSink* sink) {
  PyObject* bytes = PyBytes_FromStringAndSize(sink->data, static_cast<Py_ssize_t>(sink->size));
  pykelm_sink_free(sink);
  return bytes;
}

void pykelm_sink_free(PykelmSink* sink) {
  std::free(sink->data);
  *sink = PykelmSink{nullptr, 0, 0, false};
}
