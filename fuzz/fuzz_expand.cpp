// Expands arbitrary bytes. A run may end well, as damaged input or at the
// output cap; anything else (another message, a sanitizer report, an
// assertion, a hang, more output than any file of that size can give) is
// a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/expansion_bound.h"
#include "model/coding.h"
#include "tests/support/harness.h"

namespace {

// Keeps each run short; the expander's own limit on reading past the end
// is what has to stop the rest.
constexpr size_t OUTPUT_CAP = 128 << 10;
const char* const CAP_MESSAGE = "Error writing output\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes compressed(data, data + size);
  CodecResult result = harness_expand(compressed, OUTPUT_CAP);
  if (!result.ok && result.message != DAMAGED_INPUT_MESSAGE && result.message != CAP_MESSAGE) {
    fprintf(stderr, "expansion of %zu bytes ended with \"%s\"\n", size, result.message.c_str());
    abort();
  }
  if (result.output.size() > expansion_bound(size)) {
    fprintf(stderr, "%zu bytes expanded to %zu, above the bound %zu\n", size, result.output.size(),
            expansion_bound(size));
    abort();
  }
  return 0;
}
