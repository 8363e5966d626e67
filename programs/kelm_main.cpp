// Kelm: compresses one file into another.
#include <sys/time.h>

#include <cstdio>

#include "include/kelm.h"
#include "programs/console.h"
#include "programs/progress.h"

int main(int argc, char** argv) {
  console_prepare();
  if (argc > 2) console_check_operands("Kelm", argv[1], argv[2]);
  print_banner("Kelm");
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc <= 2) print_usage(argv[0]);
  FILE* input;
  FILE* output;
  console_open_files(argv[1], argv[2], &input, &output);
  printf("Compressing %s to %s\n", argv[1], argv[2]);
  printf("Using %s\n", KELM_METHOD);
  kelm_run* run = kelm_run_create();
  if (run == nullptr) fatal_error("Failure allocating memory!\n");
  // The count given with each report includes the byte about to be read.
  Progress progress = progress_for_console(console_file_size(input), 1);
  kelm_run_set_progress(run, progress_show_console, &progress);
  timeval start, end;
  gettimeofday(&start, nullptr);
  int status = kelm_run_compress(run, console_read, input, console_write, output);
  gettimeofday(&end, nullptr);
  if (status != KELM_OK) console_fail_run(status, kelm_run_message(run), argv[1], argv[2]);
  console_finish_output(output, argv[2]);
  // The sizes are what went through the run, whatever a pipe or a device
  // says of its size. The output's counts the whole bytes of the coded
  // stream: the last, padded one is not among them.
  print_report_to(stdout, elapsed_ms(start, end), int64_t(kelm_run_bytes_read(run)),
                  int64_t(kelm_run_bits_coded(run) / 8));
  kelm_run_free(run);
  fclose(input);
  return 0;
}
