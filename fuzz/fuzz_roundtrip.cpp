// Compresses arbitrary bytes through the library's buffer calls and expands
// the result: it must come back unchanged, without the expander taking it
// for damaged input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  void* packed = nullptr;
  size_t packed_size = 0;
  int status = kelm_compress_buffer(data, size, &packed, &packed_size);
  if (status != KELM_OK) {
    fprintf(stderr, "compression of %zu bytes failed: %s\n", size, kelm_status_message(status));
    abort();
  }
  // Limited to the input's size: a runaway expansion stops at once, and a
  // right one meets the limit exactly.
  void* restored = nullptr;
  size_t restored_size = 0;
  status = kelm_expand_buffer(packed, packed_size, size, &restored, &restored_size);
  if (status != KELM_OK) {
    fprintf(stderr, "expansion of %zu compressed bytes failed: %s\n", packed_size, kelm_status_message(status));
    abort();
  }
  if (restored_size != size || (size != 0 && memcmp(restored, data, size) != 0)) {
    size_t at = 0;
    const auto* out = static_cast<const uint8_t*>(restored);
    while (at < size && at < restored_size && data[at] == out[at]) at++;
    fprintf(stderr, "round trip of %zu bytes gave %zu bytes, first difference at %zu\n", size, restored_size, at);
    abort();
  }
  kelm_free(packed);
  kelm_free(restored);
  return 0;
}
