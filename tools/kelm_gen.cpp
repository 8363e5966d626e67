// Writes a deterministic sample input: kelm_gen text|random|acgt <size> <seed> <path>
// acgt: random letters from ACGT, the first half then the same half again, so
// that the second half runs through one ever longer context.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/samples.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: kelm_gen text|random|acgt <size> <seed> <path>\n");
    return 2;
  }
  size_t size = strtoull(argv[2], nullptr, 10);
  uint32_t seed = uint32_t(strtoul(argv[3], nullptr, 10));
  Bytes bytes;
  if (strcmp(argv[1], "random") == 0) {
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
