// The progress displays of the programs, as run progress callbacks whose
// user value is a Progress. The run's count may be ahead of the bytes read
// (by 1 when compressing: the byte about to be read).
//
// Kelm and UnKelm, every 32768 bytes on standard output: " n%\r", n the
// share of the input taken so far, when its size is known; else " n bytes\r",
// n the bytes read so far. A share past 100 (a file that grew, or a system
// file that gives no size) shows the bytes too.
//
// klm, on standard error: "\r<name>: n%" or "\r<name>: n bytes", rewritten in
// place and cleared at the end.
#pragma once

#include <cstddef>
#include <cstdint>

struct Progress {
  uint64_t divisor;  // Kelm's: a hundredth of the input's size, rounded up; 0 when it is not known
  uint64_t size;     // klm's: the input's size, 0 when it is not known
  uint64_t ahead;    // how far a run's count is ahead of the bytes read
  const char* name;  // klm's: the input's name in the display
  size_t width;      // klm's: of the longest text shown, to clear
};

uint64_t progress_percent_divisor(int64_t size);
// For an input of this size (-1: not known).
Progress progress_for_console(int64_t size, uint64_t ahead);
void progress_show_console(void* progress, unsigned long long count);

// For an input of this size (0: not known), shown under `name`, which the
// caller keeps while the display runs.
Progress progress_for_named(const char* name, uint64_t size, uint64_t ahead);
void progress_show_named(void* progress, unsigned long long count);
// Clears what progress_show_named wrote, if anything.
void progress_clear(Progress* progress);
