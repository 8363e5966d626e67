// Compresses arbitrary bytes and expands the result: it must come back
// unchanged, without the expander taking it for damaged input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(data, data + size);
  CodecResult packed = harness_compress(input);
  if (!packed.ok) {
    fprintf(stderr, "compression of %zu bytes failed: %s\n", size, packed.message.c_str());
    abort();
  }
  // One byte of slack: a runaway expansion stops at once.
  CodecResult restored = harness_expand(packed.output, size + 1);
  if (!restored.ok) {
    fprintf(stderr, "expansion of %zu compressed bytes failed: %s\n", packed.output.size(),
            restored.message.c_str());
    abort();
  }
  if (restored.output != input) {
    size_t at = 0;
    while (at < input.size() && at < restored.output.size() && input[at] == restored.output[at]) at++;
    fprintf(stderr, "round trip of %zu bytes gave %zu bytes, first difference at %zu\n", size,
            restored.output.size(), at);
    abort();
  }
  return 0;
}
