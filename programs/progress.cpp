#include "programs/progress.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

uint64_t bytes_read(const Progress* p, unsigned long long count) {
  return count > p->ahead ? uint64_t(count - p->ahead) : 0;
}

}  // namespace

uint64_t progress_percent_divisor(int64_t size) {
  uint64_t divisor = uint64_t((size + 99) / 100);
  return divisor == 0 ? 1 : divisor;
}

Progress progress_for_console(int64_t size, uint64_t ahead) {
  return Progress{size < 0 ? 0 : progress_percent_divisor(size), 0, ahead, nullptr, 0};
}

void progress_show_console(void* progress, unsigned long long count) {
  const auto* p = static_cast<const Progress*>(progress);
  uint64_t share = p->divisor != 0 ? count / p->divisor : 0;
  if (p->divisor != 0 && share <= 100) {
    printf(" %" PRIu64 "%%\r", share);
  } else {
    printf(" %" PRIu64 " bytes\r", bytes_read(p, count));
  }
}

Progress progress_for_named(const char* name, uint64_t size, uint64_t ahead) {
  return Progress{0, size, ahead, name, 0};
}

void progress_show_named(void* progress, unsigned long long count) {
  auto* p = static_cast<Progress*>(progress);
  uint64_t read = bytes_read(p, count);
  char text[600];
  int n;
  if (p->size != 0 && read <= p->size)
    n = snprintf(text, sizeof text, "\r%s: %3u%%", p->name, unsigned(read * 100 / p->size));
  else
    n = snprintf(text, sizeof text, "\r%s: %" PRIu64 " bytes", p->name, read);
  if (n <= 0) return;
  size_t size = size_t(n) < sizeof text ? size_t(n) : sizeof text - 1;
  if (size > p->width) p->width = size;
  if (write(STDERR_FILENO, text, size) < 0) return;  // the display is only informative
}

void progress_clear(Progress* progress) {
  if (progress->width == 0) return;
  std::string blank = "\r" + std::string(progress->width, ' ') + "\r";
  if (write(STDERR_FILENO, blank.data(), blank.size()) < 0) return;
}
