// Compresses arbitrary bytes and expands the result, on one run kept for
// every input: it must come back unchanged, without the expander taking it
// for damaged input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelm.h"
#include "tools/memory_callbacks.h"

using memory_io::collect;
using memory_io::Source;
using memory_io::source_read;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelm_run* const run = kelm_run_create();
  static std::vector<uint8_t> packed;
  static std::vector<uint8_t> restored;
  if (run == nullptr) abort();
  packed.clear();
  restored.clear();
  Source source{data, size};
  int status = kelm_run_compress(run, source_read, &source, collect, &packed);
  if (status != KELM_OK) {
    fprintf(stderr, "compression of %zu bytes failed: %s\n", size, kelm_status_message(status));
    abort();
  }
  // Limited to the input's size: a runaway expansion stops at once, and a
  // right one meets the limit exactly.
  Source compressed{packed.data(), packed.size()};
  status = kelm_run_expand_limited(run, source_read, &compressed, collect, &restored, size);
  if (status != KELM_OK) {
    fprintf(stderr, "expansion of %zu compressed bytes failed: %s\n", packed.size(), kelm_status_message(status));
    abort();
  }
  if (restored.size() != size || (size != 0 && memcmp(restored.data(), data, size) != 0)) {
    size_t at = 0;
    while (at < size && at < restored.size() && data[at] == restored[at]) at++;
    fprintf(stderr, "round trip of %zu bytes gave %zu bytes, first difference at %zu\n", size, restored.size(), at);
    abort();
  }
  return 0;
}
