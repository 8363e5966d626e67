// Forced into every model and stream source of the build that bench/lines.sh
// makes (through the compiler's -include), never into the product: each
// prefetch of the model goes to the line counter too, with the name of the
// function that issued it, and is then issued as before.
#pragma once

extern "C" void lines_probe_prefetch(const char* site, const void* address, int write, int locality);

#define __builtin_prefetch(...) lines_probe_prefetch_args(__func__, __VA_ARGS__)

__attribute__((no_instrument_function)) static inline void lines_probe_prefetch_args(const char* site, const void* address, int write = 0, int locality = 3) {
  lines_probe_prefetch(site, address, write, locality);
}
