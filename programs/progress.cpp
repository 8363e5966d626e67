#include "programs/progress.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#include "programs/unfinished.h"

namespace {

uint64_t bytes_read(const Progress* p, unsigned long long count) {
  return count > p->ahead ? uint64_t(count - p->ahead) : 0;
}

double progress_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

std::string progress_bytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1024)
    snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  else if (bytes < (uint64_t(1) << 20))
    snprintf(text, sizeof text, "%.1f KiB", double(bytes) / 1024.0);
  else if (bytes < (uint64_t(1) << 30))
    snprintf(text, sizeof text, "%.1f MiB", double(bytes) / 1048576.0);
  else
    snprintf(text, sizeof text, "%.2f GiB", double(bytes) / 1073741824.0);
  return text;
}

void progress_draw(ProgressMeter* m, const std::string& text) {
  std::string line = "\r" + text;
  if (text.size() < m->width) line += std::string(m->width - text.size(), ' ');
  if (text.size() > m->width) m->width = text.size();
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) return;  // the display is only informative
}

void progress_tick(ProgressMeter* m) {
  unfinished_block_outside_signals();
  std::unique_lock<std::mutex> held(m->lock);
  while (!m->stopping) {
    if (m->wake.wait_for(held, std::chrono::milliseconds(250), [m] { return m->stopping; })) break;
    uint64_t input = m->input->load(std::memory_order_relaxed);
    uint64_t output = m->output->load(std::memory_order_relaxed);
    progress_draw(m, progress_meter_text(m->name, m->size, m->compress, input, output,
                                         progress_seconds() - m->start));
  }
}

}  // namespace

uint64_t progress_percent_divisor(int64_t size) {
  uint64_t divisor = uint64_t((size + 99) / 100);
  return divisor == 0 ? 1 : divisor;
}

Progress progress_for_console(int64_t size, uint64_t ahead) {
  return Progress{size < 0 ? 0 : progress_percent_divisor(size), ahead};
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


std::string progress_meter_text(const std::string& name, uint64_t size, bool compress, uint64_t input,
                                uint64_t output, double seconds) {
  uint64_t original = compress ? input : output;
  uint64_t coded = compress ? output : input;
  std::string text = name + ": ";
  bool share_known = size != 0 && input <= size;
  if (share_known) text += std::to_string(input * 100 / size) + "% ";
  text += progress_bytes(input) + " -> " + progress_bytes(output);
  char part[64];
  if (coded != 0) {
    snprintf(part, sizeof part, ", ratio %.2f", double(original) / double(coded));
    text += part;
  }
  if (seconds > 0 && original != 0) {
    snprintf(part, sizeof part, ", %.1f MB/s", double(original) / seconds / 1e6);
    text += part;
  }
  if (share_known && seconds > 0 && input != 0) {
    uint64_t left = uint64_t(double(size - input) * seconds / double(input) + 0.5);
    snprintf(part, sizeof part, ", %" PRIu64 ":%02" PRIu64 " left", left / 60, left % 60);
    text += part;
  }
  return text;
}

void progress_meter_start(ProgressMeter* m, bool shown) {
  m->start = progress_seconds();
  m->width = 0;
  m->stopping = false;
  if (!shown) return;
  try {
    m->ticker = std::thread(progress_tick, m);
  } catch (const std::system_error&) {
    // No thread for the display: the coding goes on without it.
  }
}

void progress_meter_stop(ProgressMeter* m) {
  if (!m->ticker.joinable()) return;
  {
    std::lock_guard<std::mutex> held(m->lock);
    m->stopping = true;
  }
  m->wake.notify_all();
  m->ticker.join();
  if (m->width == 0) return;
  std::string blank = "\r" + std::string(m->width, ' ') + "\r";
  if (write(STDERR_FILENO, blank.data(), blank.size()) < 0) return;
}
