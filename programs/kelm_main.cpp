// Kelm: compresses one file into another.
#include <sys/time.h>

#include <cstdio>

#include "model/coding.h"
#include "model/sizes.h"
#include "programs/console.h"
#include "stream/streams.h"

int main(int argc, char** argv) {
  console_prepare();
  print_banner("Kelm");
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc <= 2) print_usage(argv[0]);
  if (!byte_open_input(argv[1])) fatal_error("Error opening %s for input\n", argv[1]);
  if (stream_same_file(streams.byte_file, argv[2])) fatal_error("Input and output are the same file\n");
  if (stream_same_file(stdout, argv[2])) fatal_error("Output and standard output are the same file\n");
  // Known before a byte is coded, so no partial output is left behind; input
  // of unknown size meets the same limit when the history fills.
  if (uint64_t(byte_file_size()) > HISTORY_CAPACITY) fatal_error("Input too large\n");
  if (!bit_open_output(argv[2])) fatal_error("Error opening %s for output\n", argv[2]);
  printf("Compressing %s to %s\n", argv[1], argv[2]);
  printf("Using %s\n", KELM_METHOD);
  timeval start, end;
  gettimeofday(&start, nullptr);
  coding_compress();
  gettimeofday(&end, nullptr);
  print_report(elapsed_ms(start, end));
  bit_close_output();
  byte_close_input();
  return 0;
}
