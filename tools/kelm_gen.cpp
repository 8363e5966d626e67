// Writes a deterministic sample input: kelm_gen text|random|acgt <size> <seed> <path>
// acgt: random letters from ACGT, the first half then the same half again, so
// that the second half runs through one ever longer context.
// kelm_gen run|repeat <size> <seed> <path> <period> <unique>: in every period,
// `unique` random bytes and then zeros (run) or the same text (repeat).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/samples.h"

int main(int argc, char** argv) {
  bool pinning = argc > 1 && (strcmp(argv[1], "run") == 0 || strcmp(argv[1], "repeat") == 0);
  if (argc != (pinning ? 7 : 5)) {
    fprintf(stderr, "usage: kelm_gen text|random|acgt <size> <seed> <path>\n"
                    "       kelm_gen run|repeat <size> <seed> <path> <period> <unique>\n");
    return 2;
  }
  size_t size = strtoull(argv[2], nullptr, 10);
  uint32_t seed = uint32_t(strtoul(argv[3], nullptr, 10));
  Bytes bytes;
  if (pinning) {
    size_t period = strtoull(argv[5], nullptr, 10);
    size_t unique = strtoull(argv[6], nullptr, 10);
    if (period == 0 || unique > period) {
      fprintf(stderr, "kelm_gen: the period must be at least 1 and hold the unique bytes\n");
      return 2;
    }
    bytes = make_pinning(size, seed, period, unique, strcmp(argv[1], "repeat") == 0);
  } else if (strcmp(argv[1], "random") == 0) {
    bytes = make_random(size, seed);
  } else if (strcmp(argv[1], "acgt") == 0) {
    bytes = make_random(size / 2, seed);
    for (uint8_t& b : bytes) b = uint8_t("ACGT"[b & 3]);
    Bytes again = bytes;
    bytes.insert(bytes.end(), again.begin(), again.end());
    bytes.resize(size, 'A');
  } else {
    bytes = make_text(size, seed);
  }
  if (!write_file(argv[4], bytes)) {
    fprintf(stderr, "kelm_gen: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
