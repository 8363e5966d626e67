// The library's own callbacks for the calls that code one block: the
// caller's block as the input, a block of the heap that grows as the output
// fills it, and the caller's block as the output. And the caller's own
// callbacks, seen through a guard that turns an exception they throw into
// a failed read or write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/kelm.h"

namespace kelm::inline internal {

struct BlockSource {
  const uint8_t* at;
  size_t left;
};
ptrdiff_t sinks_block_read(void* source, void* buffer, size_t capacity);

// A block of the heap that doubles as it fills.
struct HeapSink {
  uint8_t* data;
  size_t size;
  size_t capacity;
  bool refused;  // the heap refused to grow it
};
int sinks_heap_write(void* sink, const void* data, size_t size);
// Room for `more` bytes after those the sink holds: its block doubles from
// at least `first` bytes, and stops at `most`, which must leave the room.
// False when the heap refuses, or doubling would pass SIZE_MAX / 2.
bool sinks_heap_room(HeapSink* sink, size_t more, size_t first, size_t most);

// The caller's block: it takes what fits and refuses the rest.
struct BlockSink {
  uint8_t* at;
  size_t size;
  size_t capacity;
  bool over;  // a write did not fit
};
int sinks_block_write(void* sink, const void* data, size_t size);

// The caller's read and write callbacks. One that throws fails as one that
// returns an error does (it is not called again in the run), and the flag
// says so, for the run's outcome to name the cause.
struct CallerCallbacks {
  kelm_read_fn read;
  void* read_user;
  kelm_write_fn write;
  void* write_user;
  bool read_threw;
  bool write_threw;
};
ptrdiff_t sinks_caller_read(void* callbacks, void* buffer, size_t capacity);
int sinks_caller_write(void* callbacks, const void* data, size_t size);

}  // namespace kelm
