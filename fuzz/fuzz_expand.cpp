// Expands arbitrary bytes through the library's buffer call. A run may end
// well, as damaged input or at the output limit; anything else (another
// status, a sanitizer report, an assertion, a hang, more output than any
// file of that size can give) is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/expansion_bound.h"
#include "kelm.h"

namespace {

// Keeps each run short; the expander's own limit on reading past the end
// is what has to stop the rest.
constexpr size_t OUTPUT_LIMIT = 128 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  void* output = nullptr;
  size_t output_size = 0;
  int status = kelm_expand_buffer(data, size, OUTPUT_LIMIT, &output, &output_size);
  kelm_free(output);
  if (status != KELM_OK && status != KELM_DAMAGED_INPUT && status != KELM_OUTPUT_LIMIT) {
    fprintf(stderr, "expansion of %zu bytes ended with \"%s\"\n", size, kelm_status_message(status));
    abort();
  }
  if (output_size > OUTPUT_LIMIT || output_size > expansion_bound(size)) {
    fprintf(stderr, "%zu bytes expanded to %zu, above the limit %zu or the bound %zu\n", size, output_size,
            OUTPUT_LIMIT, expansion_bound(size));
    abort();
  }
  return 0;
}
