// UnKelm: restores the file that Kelm compressed.
#include <sys/time.h>

#include <cstdio>

#include "include/kelm.h"
#include "programs/console.h"
#include "programs/progress.h"

int main(int argc, char** argv) {
  console_prepare();
  if (argc > 2) console_check_operands("UnKelm", argv[1], argv[2]);
  print_banner("UnKelm");
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc <= 2) print_usage(argv[0]);
  FILE* input;
  FILE* output;
  console_open_files(argv[1], argv[2], &input, &output);
  printf("Expanding %s to %s\n", argv[1], argv[2]);
  printf("Using %s\n", KELM_METHOD);
  kelm_run* run = kelm_run_create();
  if (run == nullptr) fatal_error("Failure allocating memory!\n");
  Progress progress = progress_for_console(console_file_size(input), 0);
  kelm_run_set_progress(run, progress_show_console, &progress);
  timeval start, end;
  gettimeofday(&start, nullptr);
  int status = kelm_run_expand(run, console_read, input, console_write, output);
  gettimeofday(&end, nullptr);
  if (status != KELM_OK) {
    // What was restored before the damage stays in the output: it is what
    // can be saved of the file. Any other failure leaves no output.
    if (status == KELM_DAMAGED_INPUT) console_keep_output();
    console_fail_run(status, kelm_run_message(run), argv[1], argv[2]);
  }
  console_finish_output(output, argv[2]);
  print_restore_time_to(stdout, elapsed_ms(start, end));
  kelm_run_free(run);
  fclose(input);
  return 0;
}
