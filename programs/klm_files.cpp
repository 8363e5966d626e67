#include "programs/klm_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

ptrdiff_t klm_files_read(KlmInput* in, void* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = read(in->fd, buffer, capacity);
    if (n >= 0) return ptrdiff_t(n);
    if (errno != EINTR) {
      in->error = errno;
      return -1;
    }
  }
}

}  // namespace

ptrdiff_t klm_input_read(void* input, void* buffer, size_t capacity) {
  auto* in = static_cast<KlmInput*>(input);
  ptrdiff_t n;
  if (in->head_given < in->head_size) {
    size_t given = in->head_size - in->head_given < capacity ? in->head_size - in->head_given : capacity;
    memcpy(buffer, in->head + in->head_given, given);
    in->head_given += given;
    n = ptrdiff_t(given);
  } else {
    n = klm_files_read(in, buffer, capacity);
  }
  if (n > 0) in->taken.fetch_add(uint64_t(n), std::memory_order_relaxed);
  return n;
}

bool klm_input_read_head(KlmInput* in) {
  while (in->head_size < KLM_HEAD_SIZE) {
    ptrdiff_t n = klm_files_read(in, in->head + in->head_size, KLM_HEAD_SIZE - in->head_size);
    if (n < 0) return false;
    if (n == 0) break;
    in->head_size += size_t(n);
  }
  return true;
}

int klm_sink_write(void* sink, const void* data, size_t size) {
  auto* s = static_cast<KlmSink*>(sink);
  int failed = output_write(s->out, data, size);
  if (failed == 0) s->given.fetch_add(size, std::memory_order_relaxed);
  return failed;
}
