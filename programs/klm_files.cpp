#include "programs/klm_files.h"

#include <unistd.h>

#include <cerrno>

ptrdiff_t klm_input_read(void* input, void* buffer, size_t capacity) {
  auto* in = static_cast<KlmInput*>(input);
  for (;;) {
    ssize_t n = read(in->fd, buffer, capacity);
    if (n >= 0) return ptrdiff_t(n);
    if (errno != EINTR) {
      in->error = errno;
      return -1;
    }
  }
}
