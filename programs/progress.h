// The progress displays of the programs, as run progress callbacks whose
// user value is a Progress. The run's count may be ahead of the bytes read
// (by 1 when compressing: the byte about to be read).
//
// Kelm and UnKelm, every 32768 bytes on standard output: " n%\r", n the
// share of the input taken so far, when its size is known; else " n bytes\r",
// n the bytes read so far. A share past 100 (a file that grew, or a system
// file that gives no size) shows the bytes too.
//
// klm, on standard error, redrawn in place four times a second by a thread
// of its own (the coding may be on many threads, and the calling one waits
// for them) and cleared at the end: "<name>: 45% 12.3 MiB -> 3.40 MiB,
// ratio 3.62, 6.5 MB/s, 0:12 left", without the share and the time left
// when the input's size is not known.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct Progress {
  uint64_t divisor;  // Kelm's: a hundredth of the input's size, rounded up; 0 when it is not known
  uint64_t ahead;    // how far a run's count is ahead of the bytes read
};

uint64_t progress_percent_divisor(int64_t size);
// For an input of this size (-1: not known).
Progress progress_for_console(int64_t size, uint64_t ahead);
void progress_show_console(void* progress, unsigned long long count);

// klm's display of one file. The counters are the caller's, updated as the
// bytes go (from any thread); `compress` says which side is the original.
struct ProgressMeter {
  std::string name;  // escaped
  uint64_t size;     // of the input, 0 when it is not known
  bool compress;
  const std::atomic<uint64_t>* input;
  const std::atomic<uint64_t>* output;
  double start;
  size_t width;  // of the longest line drawn, to clear
  bool stopping;
  std::mutex lock;
  std::condition_variable wake;
  std::thread ticker;
};

// The line for these counts after `seconds` (no carriage return).
std::string progress_meter_text(const std::string& name, uint64_t size, bool compress, uint64_t input,
                                uint64_t output, double seconds);
// Starts the ticker; with `shown` false, or when no thread can be made,
// nothing is drawn.
void progress_meter_start(ProgressMeter* meter, bool shown);
// Stops it and clears what it drew.
void progress_meter_stop(ProgressMeter* meter);
