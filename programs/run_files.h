// The files of a run against each other and against the standard streams
// that carry the console text, and which of them a failed run's status
// blames. Kelm, UnKelm and klm decide with these what they refuse.
#pragma once

#include <sys/stat.h>

// Two are one when they are the same object (same device and inode,
// whatever the path: links, "./", /dev/stdout, /proc/self/fd/1) and that
// object holds or carries data: a regular file, a pipe or FIFO, or a
// socket. Devices such as /dev/null or a terminal may be both.
bool run_files_same_data(const struct stat& a, const struct stat& b);
// The open descriptor is `file` (null: a file that is not there).
bool run_files_stream_is(int fd, const struct stat* file);

// A run's input and output; null for one that is not there.
struct RunFiles {
  const struct stat* input;
  const struct stat* output;
};
enum RunConflict {
  RUN_NO_CONFLICT,
  RUN_STDOUT_INPUT,
  RUN_STDOUT_OUTPUT,
  RUN_STDERR_INPUT,
  RUN_STDERR_OUTPUT,
  RUN_INPUT_OUTPUT
};
// The first conflict, the streams first: they decide where a message may go.
RunConflict run_files_conflict(const RunFiles& files);
// The stream is one of the run's files: no message may go there.
bool run_files_stream_in_run(int fd, const RunFiles& files);

// The file a failed run's status is about: the run cannot name the program's
// files, so a failed read or write is told with the program's name for it;
// any other status with the run's own cause.
enum RunBlame { RUN_BLAME_CAUSE, RUN_BLAME_INPUT, RUN_BLAME_OUTPUT };
RunBlame run_files_blame(int status);
