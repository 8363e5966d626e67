#include "programs/run_files.h"

#include <unistd.h>

#include "include/kelm.h"

bool run_files_same_data(const struct stat& a, const struct stat& b) {
  bool holds_data = S_ISREG(a.st_mode) || S_ISFIFO(a.st_mode) || S_ISSOCK(a.st_mode);
  return holds_data && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool run_files_stream_is(int fd, const struct stat* file) {
  struct stat stream;
  return file != nullptr && fstat(fd, &stream) == 0 && run_files_same_data(stream, *file);
}

RunConflict run_files_conflict(const RunFiles& files) {
  if (run_files_stream_is(STDOUT_FILENO, files.input)) return RUN_STDOUT_INPUT;
  if (run_files_stream_is(STDOUT_FILENO, files.output)) return RUN_STDOUT_OUTPUT;
  if (run_files_stream_is(STDERR_FILENO, files.input)) return RUN_STDERR_INPUT;
  if (run_files_stream_is(STDERR_FILENO, files.output)) return RUN_STDERR_OUTPUT;
  if (files.input != nullptr && files.output != nullptr && run_files_same_data(*files.input, *files.output))
    return RUN_INPUT_OUTPUT;
  return RUN_NO_CONFLICT;
}

bool run_files_stream_in_run(int fd, const RunFiles& files) {
  return run_files_stream_is(fd, files.input) || run_files_stream_is(fd, files.output);
}

RunBlame run_files_blame(int status) {
  if (status == KELM_READ_FAILED) return RUN_BLAME_INPUT;
  if (status == KELM_WRITE_FAILED || status == KELM_OUTPUT_LIMIT) return RUN_BLAME_OUTPUT;
  return RUN_BLAME_CAUSE;
}
