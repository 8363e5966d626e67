// Callbacks for the library's clients outside it (the fuzz targets, the
// benchmarks): a block read in pieces of the run's choosing, and a growing
// vector that takes every byte written. Only the callback shapes of the
// public header, so that a benchmark built against an older revision's
// header takes them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace memory_io {

struct Source {
  const uint8_t* at;
  size_t left;
};

inline ptrdiff_t source_read(void* user, void* buffer, size_t capacity) {
  auto* s = static_cast<Source*>(user);
  size_t n = s->left < capacity ? s->left : capacity;
  if (n != 0) memcpy(buffer, s->at, n);
  s->at += n;
  s->left -= n;
  return ptrdiff_t(n);
}

inline int collect(void* user, const void* data, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return 0;
}

}  // namespace memory_io
