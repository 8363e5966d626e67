// Kelm: compresses one file into another.
#include <sys/time.h>

#include <cstdio>

#include "include/kelm.h"
#include "programs/console.h"

int main(int argc, char** argv) {
  console_prepare();
  print_banner("Kelm");
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc <= 2) print_usage(argv[0]);
  FILE* input = console_open_input(argv[1]);
  if (input == nullptr) fatal_error("Error opening %s for input\n", argv[1]);
  if (console_same_file(input, argv[2])) fatal_error("Input and output are the same file\n");
  if (console_same_file(stdout, argv[2])) fatal_error("Output and standard output are the same file\n");
  int64_t in_size = console_file_size(input);
  FILE* output = fopen(argv[2], "wb");
  if (output == nullptr) fatal_error("Error opening %s for output\n", argv[2]);
  setvbuf(output, nullptr, _IONBF, 0);
  printf("Compressing %s to %s\n", argv[1], argv[2]);
  printf("Using %s\n", KELM_METHOD);
  kelm_run* run = kelm_run_create();
  if (run == nullptr) fatal_error("Failure allocating memory!\n");
  uint64_t divisor = console_percent_divisor(in_size);
  kelm_run_set_progress(run, console_show_progress, &divisor);
  timeval start, end;
  gettimeofday(&start, nullptr);
  int status = kelm_run_compress(run, console_read, input, console_write, output);
  gettimeofday(&end, nullptr);
  if (status != KELM_OK) {
    char text[4200];
    console_failure_text(text, sizeof text, status, kelm_run_message(run), argv[1], argv[2]);
    fatal_error("%s", text);
  }
  // The report counts the whole bytes of the coded stream; the last,
  // padded one is not among them.
  print_report_to(stdout, elapsed_ms(start, end), in_size, int64_t(kelm_run_bits_coded(run) / 8));
  kelm_run_free(run);
  if (fclose(output) != 0) fatal_error("Error writing %s\n", argv[2]);
  fclose(input);
  return 0;
}
