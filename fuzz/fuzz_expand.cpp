// Expands arbitrary bytes on a kept run, as the buffer call does. A run may end
// well, as damaged input or at the output limit; anything else (another
// status, a sanitizer report, an assertion, a hang, more output than any
// file of that size can give) is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/expansion_bound.h"
#include "kelm.h"
#include "tools/memory_callbacks.h"

namespace {

using memory_io::collect;
using memory_io::Source;
using memory_io::source_read;

// Keeps each run short; the expander's own limit on reading past the end
// is what has to stop the rest.
constexpr size_t OUTPUT_LIMIT = 128 << 10;

}  // namespace

// One run for every input, as a long-lived caller keeps one: each input
// then also checks that nothing of the inputs before it is left in the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelm_run* const run = kelm_run_create();
  static std::vector<uint8_t> output;
  if (run == nullptr) abort();
  output.clear();
  Source source{data, size};
  int status = kelm_run_expand_limited(run, source_read, &source, collect, &output, OUTPUT_LIMIT);
  if (status != KELM_OK && status != KELM_DAMAGED_INPUT && status != KELM_OUTPUT_LIMIT) {
    fprintf(stderr, "expansion of %zu bytes ended with \"%s\"\n", size, kelm_status_message(status));
    abort();
  }
  if (output.size() > OUTPUT_LIMIT || output.size() > expansion_bound(size)) {
    fprintf(stderr, "%zu bytes expanded to %zu, above the limit %zu or the bound %zu\n", size, output.size(),
            OUTPUT_LIMIT, expansion_bound(size));
    abort();
  }
  return 0;
}
