// Writes a deterministic sample input: kelm_gen text|random <size> <seed> <path>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/harness.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: kelm_gen text|random <size> <seed> <path>\n");
    return 2;
  }
  size_t size = strtoull(argv[2], nullptr, 10);
  uint32_t seed = uint32_t(strtoul(argv[3], nullptr, 10));
  Bytes bytes = strcmp(argv[1], "random") == 0 ? make_random(size, seed) : make_text(size, seed);
  if (!write_file(argv[4], bytes)) {
    fprintf(stderr, "kelm_gen: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
