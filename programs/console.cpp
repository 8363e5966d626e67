#include "programs/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>

#include "programs/names.h"
#include "programs/output.h"
#include "programs/progress.h"
#include "programs/run_files.h"

const char* const KELM_NOTICE = "Copyright (C) The Kelm developers. All rights reserved.";
const char* const KELM_METHOD = "Dynamic Markov modeling";
const char* const KELM_OPERANDS = "<infile> <outfile>";

namespace {

// The output a run has opened and not finished, on the one slot of Kelm
// and UnKelm; a stdio file owns its descriptor.
constexpr int SLOT = 0;
Output console_output;

// Split out of a time in milliseconds as the reports show it.
void split_minutes(int32_t ms, int32_t* minutes, double* seconds) {
  *minutes = int32_t(ms / 1000.0 / 60.0);
  *seconds = ms / 1000.0 - 60.0 * double(*minutes);
}

// Ends the program on the conflict, with its message on a stream that is no
// file of the run, or on none; the banner only where it was shown before.
[[noreturn]] void refuse_run(RunConflict conflict, const RunFiles& files, const char* banner_of) {
  static const char* const MESSAGES[] = {
      "",
      "Input and standard output are the same file\n",
      "Output and standard output are the same file\n",
      "Input and standard error are the same file\n",
      "Output and standard error are the same file\n",
      "Input and output are the same file\n",
  };
  bool stdout_free = !run_files_stream_in_run(STDOUT_FILENO, files);
  bool stderr_free = !run_files_stream_in_run(STDERR_FILENO, files);
  if (conflict == RUN_STDOUT_INPUT || conflict == RUN_STDOUT_OUTPUT) {
    if (stderr_free) {
      if (banner_of != nullptr) print_banner(banner_of);
      fputs(MESSAGES[conflict], stderr);
    }
  } else if (stdout_free) {
    if (banner_of != nullptr && conflict == RUN_INPUT_OUTPUT) print_banner(banner_of);
    fputs(MESSAGES[conflict], stdout);
    fflush(stdout);
  }
  exit(-1);
}

// The run writes in blocks of its own: a stdio file without a buffer, which
// owns the descriptor from here on.
FILE* output_file() {
  FILE* output = fdopen(console_output.fd, "wb");
  if (output == nullptr) return nullptr;
  console_output.fd = -1;
  setvbuf(output, nullptr, _IONBF, 0);
  return output;
}

// A new file for the output named by `path`, a regular file there with
// other links, created beside the file the name leads to (through symbolic
// links) under a temporary name, with the mode and, where the system lets
// it, the owner of the file it replaces, never wider than a regular
// `input`. It takes the name in console_keep_output, in one step: until
// then the name keeps the file it had, and an end before it removes only
// the new file. Null when the file there may not be written, or no file can
// be made in its folder.
FILE* open_replacement(const char* path, const struct stat& existing, const struct stat* input) {
  // Only what the run could have written in place may be replaced.
  int probe = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) return nullptr;
  close(probe);
  char* target = realpath(path, nullptr);
  if (target == nullptr) return nullptr;
  int created = output_create_temporary(&console_output, target, OUTPUT_BESIDE, SLOT);
  free(target);
  if (created != 0) return nullptr;
  // The owner first: a change of owner drops the set-user-ID bits.
  if (fchown(console_output.fd, existing.st_uid, existing.st_gid) != 0) {
    // Not the owner's to give: the new file is the user's, as any file the
    // run creates.
  }
  fchmod(console_output.fd, output_mode_narrowed(existing.st_mode, input));
  FILE* output = output_file();
  if (output == nullptr) output_discard(&console_output);
  return output;
}

}  // namespace

void console_prepare() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as the lower ones are open.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened > fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  unfinished_prepare();
}

void print_banner(const char* name) { fprintf(stderr, "%s version %s\n%s\n", name, kelm_version(), KELM_NOTICE); }

void print_notice() { printf("%s\n", KELM_NOTICE); }

void print_usage(char* argument0) {
  print_notice();
  char none[] = "";  // a program started with no argument 0 at all
  printf("Usage: %s %s\n", names_usage(argument0 != nullptr ? argument0 : none), KELM_OPERANDS);
  exit(0);
}

void fatal_error(const char* format, ...) {
  // First, in case a console nobody reads holds up the message.
  output_discard(&console_output);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
  exit(-1);
}

// Computed wide and cut to 32 bits, so that a run of more than 24 days
// wraps as the 32-bit figure does instead of overflowing.
int32_t elapsed_ms(const timeval& start, const timeval& end) {
  int64_t seconds = int32_t(end.tv_sec - start.tv_sec);
  int64_t micros = int32_t(end.tv_usec - start.tv_usec);
  return int32_t(seconds * 1000 + micros / 1000);
}

void print_report_to(FILE* out, int32_t ms, int64_t in_size, int64_t out_size) {
  int32_t minutes;
  double seconds;
  split_minutes(ms, &minutes, &seconds);
  if (in_size == 0) in_size = 1;
  if (out_size == 0) out_size = 1;
  int32_t ms_guarded = ms == 0 ? 1 : ms;
  double in = double(in_size);
  double outd = double(out_size);
  fprintf(out, "Reduced %5.1f%%  (%" PRId64 " to %" PRId64 ") in %" PRId32 ":%04.1f\n", 100.0 - 100.0 * outd / in,
          in_size, out_size, minutes, seconds);
  fprintf(out, "Ratio: %5.2f:1", in / outd);
  fprintf(out, "  (%.3fb/B)\n", 8.0 * outd / in);
  fprintf(out, "Speed: %4.1fK/s", 1000.0 * in / ms_guarded * (1.0 / 1024));
  fprintf(out, "  (%.1fms/K)\n", 1024.0 * ms_guarded / in);
}

void print_restore_time_to(FILE* out, int32_t ms) {
  int32_t minutes;
  double seconds;
  split_minutes(ms, &minutes, &seconds);
  fprintf(out, "Restored file in %" PRId32 ":%04.1f\n", minutes, seconds);
}

void console_failure_text(char* buffer, size_t size, int status, const char* cause, const char* input_name,
                          const char* output_name) {
  switch (run_files_blame(status)) {
    case RUN_BLAME_INPUT:
      snprintf(buffer, size, "Error reading %s\n", input_name);
      break;
    case RUN_BLAME_OUTPUT:
      snprintf(buffer, size, "Error writing %s\n", output_name);
      break;
    case RUN_BLAME_CAUSE:
      snprintf(buffer, size, "%s\n", cause);
      break;
  }
}

FILE* console_open_input(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return nullptr;
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    fclose(file);
    return nullptr;
  }
  // The run reads in blocks of its own.
  setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

int64_t console_file_size(FILE* file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return int64_t(info.st_size);
}

void console_check_operands(const char* program, const char* input_path, const char* output_path) {
  struct stat input, output;
  RunFiles files{stat(input_path, &input) == 0 ? &input : nullptr,
                 stat(output_path, &output) == 0 ? &output : nullptr};
  RunConflict conflict = run_files_conflict(files);
  if (conflict != RUN_NO_CONFLICT) refuse_run(conflict, files, program);
}

void console_open_files(const char* input_path, const char* output_path, FILE** input, FILE** output) {
  *input = console_open_input(input_path);
  if (*input == nullptr) fatal_error("Error opening %s for input\n", input_path);
  struct stat opened, named;
  RunFiles files{fstat(fileno(*input), &opened) == 0 ? &opened : nullptr,
                 stat(output_path, &named) == 0 ? &named : nullptr};
  RunConflict conflict = run_files_conflict(files);
  if (conflict != RUN_NO_CONFLICT) refuse_run(conflict, files, nullptr);
  *output = console_open_output(output_path, files.input);
  if (*output == nullptr) fatal_error("Error opening %s for output\n", output_path);
}

FILE* console_open_output(const char* path, const struct stat* input) {
  struct stat existing;
  bool there = stat(path, &existing) == 0;
  if (there && S_ISREG(existing.st_mode) && existing.st_nlink > 1) return open_replacement(path, existing, input);
  if (output_open_in_place(&console_output, path, there ? &existing : nullptr, output_mode_new(input, 0666), SLOT) != 0)
    return nullptr;
  FILE* output = output_file();
  if (output == nullptr) {
    // Not the run's after all: the file stays as the open left it.
    output_close(&console_output);
    output_commit(&console_output, true);
    return nullptr;
  }
  // A file that was there keeps its bits, less those the input lacks:
  // before any byte of the input's goes in.
  struct stat opened;
  if (input != nullptr && fstat(fileno(output), &opened) == 0 && S_ISREG(opened.st_mode)) {
    mode_t narrowed = output_mode_narrowed(opened.st_mode, input);
    if (narrowed != (opened.st_mode & 07777) && fchmod(fileno(output), narrowed) != 0) {
      // Not the user's file: its bits are the owner's to set.
    }
  }
  return output;
}

int console_keep_output() { return output_commit(&console_output, true) == 0 ? 0 : -1; }

void console_finish_output(FILE* output, const char* path) {
  if (fclose(output) != 0 || console_keep_output() != 0) fatal_error("Error writing %s\n", path);
}

void console_fail_run(int status, const char* cause, const char* input_name, const char* output_name) {
  char text[4200];
  console_failure_text(text, sizeof text, status, cause, input_name, output_name);
  fatal_error("%s", text);
}

// On the descriptors: standard I/O gives up on a call that a signal
// interrupted, and the programs' files are unbuffered, so nothing waits in
// them. A stream without a descriptor (one of a caller's own) goes through
// standard I/O.
ptrdiff_t console_read(void* file, void* buffer, size_t capacity) {
  auto* in = static_cast<FILE*>(file);
  int fd = fileno(in);
  if (fd < 0) {
    size_t got = fread(buffer, 1, capacity, in);
    if (got == 0 && ferror(in)) return -1;
    return ptrdiff_t(got);
  }
  size_t got = 0;
  while (got < capacity) {
    ssize_t n = read(fd, static_cast<char*>(buffer) + got, capacity - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got == 0) return -1;
      break;
    }
    got += size_t(n);
  }
  return ptrdiff_t(got);
}

int console_write(void* file, const void* data, size_t size) {
  auto* out = static_cast<FILE*>(file);
  int fd = fileno(out);
  if (fd < 0) return fwrite(data, 1, size, out) == size ? 0 : 1;
  const char* bytes = static_cast<const char*>(data);
  while (size != 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    bytes += n;
    size -= size_t(n);
  }
  return 0;
}

int console_main(int argc, char** argv, const ConsoleProgram& program) {
  console_prepare();
  if (argc > 2) console_check_operands(program.name, argv[1], argv[2]);
  print_banner(program.name);
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc <= 2) print_usage(argv[0]);
  FILE* input;
  FILE* output;
  console_open_files(argv[1], argv[2], &input, &output);
  printf("%s %s to %s\n", program.doing, argv[1], argv[2]);
  printf("Using %s\n", KELM_METHOD);
  kelm_run* run = kelm_run_create();
  if (run == nullptr) fatal_error("Failure allocating memory!\n");
  // Compressing, the count given with each report includes the byte about
  // to be read.
  Progress progress = progress_for_console(console_file_size(input), program.compress ? 1 : 0);
  kelm_run_set_progress(run, progress_show_console, &progress);
  // klm's joined files restore whole, or fail; a single stream and
  // whatever follows it restores as it always has.
  if (!program.compress) kelm_run_set_joined(run, 1);
  timeval start, end;
  gettimeofday(&start, nullptr);
  int status = program.compress ? kelm_run_compress(run, console_read, input, console_write, output)
                                : kelm_run_expand(run, console_read, input, console_write, output);
  gettimeofday(&end, nullptr);
  if (status != KELM_OK) {
    // What was restored before the damage stays in the output: it is what
    // can be saved of the file. Any other failure leaves no output.
    if (!program.compress && status == KELM_DAMAGED_INPUT) console_keep_output();
    console_fail_run(status, kelm_run_message(run), argv[1], argv[2]);
  }
  console_finish_output(output, argv[2]);
  // The sizes are what went through the run, whatever a pipe or a device
  // says of its size. The output's counts the whole bytes of the coded
  // stream: the last, padded one is not among them.
  if (program.compress)
    print_report_to(stdout, elapsed_ms(start, end), int64_t(kelm_run_bytes_read(run)),
                    int64_t(kelm_run_bits_coded(run) / 8));
  else
    print_restore_time_to(stdout, elapsed_ms(start, end));
  kelm_run_free(run);
  fclose(input);
  return 0;
}
