#include "programs/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

const char* const KELM_NOTICE = "Copyright (C) The Kelm developers. All rights reserved.";
const char* const KELM_METHOD = "Dynamic Markov modeling";
const char* const KELM_OPERANDS = "<infile> <outfile>";

namespace {

// The output file a run has opened and not finished, by a name without
// links and by its identity: a name that has come to mean another file by
// the time of the removal is left alone. Set with the ending signals held
// back, read by their handler.
char* unfinished_path = nullptr;
dev_t unfinished_device;
ino_t unfinished_inode;
volatile sig_atomic_t unfinished = 0;

const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Only calls that are safe in a signal handler.
void remove_unfinished_output() {
  if (!unfinished) return;
  unfinished = 0;
  struct stat now;
  if (lstat(unfinished_path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == unfinished_device &&
      now.st_ino == unfinished_inode)
    unlink(unfinished_path);
}

// The signal is held back while this runs; raised again with its default
// action, it ends the program as soon as the handler returns, and the shell
// sees the program killed by it.
void end_on_signal(int sig) {
  remove_unfinished_output();
  signal(sig, SIG_DFL);
  raise(sig);
}

void ending_signal_set(sigset_t* set) {
  sigemptyset(set);
  for (int sig : ENDING_SIGNALS) sigaddset(set, sig);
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
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction ending;
  memset(&ending, 0, sizeof ending);
  ending.sa_handler = end_on_signal;
  ending_signal_set(&ending.sa_mask);  // one removal at a time
  for (int sig : ENDING_SIGNALS) {
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) sigaction(sig, &ending, nullptr);
  }
}

void print_banner(const char* name) { fprintf(stderr, "%s version %s\n%s\n", name, kelm_version(), KELM_NOTICE); }

void print_notice() { printf("%s\n", KELM_NOTICE); }

char* usage_name(char* argument0) {
  char* cut = strrchr(argument0, '\\');
  if (cut == nullptr) cut = strrchr(argument0, '/');
  if (cut == nullptr) cut = strrchr(argument0, ':');
  char* name = cut != nullptr ? cut + 1 : argument0;
  char* dot = strrchr(name, '.');
  if (dot != nullptr) *dot = '\0';
  return name;
}

void print_usage(char* argument0) {
  print_notice();
  char none[] = "";  // a program started with no argument 0 at all
  printf("Usage: %s %s\n", usage_name(argument0 != nullptr ? argument0 : none), KELM_OPERANDS);
  exit(0);
}

void fatal_error(const char* format, ...) {
  // First, in case a console nobody reads holds up the message.
  remove_unfinished_output();
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
  exit(-1);
}

void fatal_conflict(const char* message) {
  remove_unfinished_output();
  fputs(message, stderr);
  exit(-1);
}

// Computed wide and cut to 32 bits, so that a run of more than 24 days
// wraps as the 32-bit figure does instead of overflowing.
int32_t elapsed_ms(const timeval& start, const timeval& end) {
  int64_t seconds = int32_t(end.tv_sec - start.tv_sec);
  int64_t micros = int32_t(end.tv_usec - start.tv_usec);
  return int32_t(seconds * 1000 + micros / 1000);
}

static void split_minutes(int32_t ms, int32_t* minutes, double* seconds) {
  *minutes = int32_t(ms / 1000.0 / 60.0);
  *seconds = ms / 1000.0 - 60.0 * double(*minutes);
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
  if (status == KELM_READ_FAILED) {
    snprintf(buffer, size, "Error reading %s\n", input_name);
  } else if (status == KELM_WRITE_FAILED || status == KELM_OUTPUT_LIMIT) {
    snprintf(buffer, size, "Error writing %s\n", output_name);
  } else {
    snprintf(buffer, size, "%s\n", cause);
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

// Kinds of file whose data one side would take in from or put into the
// other; a device such as /dev/null or a terminal is neither.
static bool same_data(const struct stat& a, const struct stat& b) {
  bool holds_data = S_ISREG(a.st_mode) || S_ISFIFO(a.st_mode) || S_ISSOCK(a.st_mode);
  return holds_data && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int console_same_file(FILE* file, const char* path) {
  struct stat opened, named;
  if (file == nullptr || fstat(fileno(file), &opened) != 0 || stat(path, &named) != 0) return 0;
  return same_data(opened, named);
}

int console_same_open_file(FILE* a, FILE* b) {
  struct stat first, second;
  if (a == nullptr || b == nullptr || fstat(fileno(a), &first) != 0 || fstat(fileno(b), &second) != 0) return 0;
  return same_data(first, second);
}

int64_t console_file_size(FILE* file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return int64_t(info.st_size);
}

FILE* console_open_output(const char* path) {
  // An output that is there and no regular file may block on opening (a
  // FIFO waits for its reader) and is never removed: it opens with the
  // signals free. For a file, the signals wait until it is known as the
  // run's, so that none leaves it behind in between.
  struct stat existing;
  bool regular = stat(path, &existing) != 0 || S_ISREG(existing.st_mode);
  sigset_t ending, before;
  ending_signal_set(&ending);
  if (regular) sigprocmask(SIG_BLOCK, &ending, &before);
  FILE* output = fopen(path, "wb");
  struct stat opened;
  if (output != nullptr && fstat(fileno(output), &opened) == 0 && S_ISREG(opened.st_mode)) {
    char* real = realpath(path, nullptr);
    free(unfinished_path);
    unfinished_path = real != nullptr ? real : strdup(path);
    unfinished_device = opened.st_dev;
    unfinished_inode = opened.st_ino;
    unfinished = unfinished_path != nullptr;
  }
  if (regular) sigprocmask(SIG_SETMASK, &before, nullptr);
  if (output != nullptr) setvbuf(output, nullptr, _IONBF, 0);
  return output;
}

void console_keep_output() { unfinished = 0; }

void console_finish_output(FILE* output, const char* path) {
  if (fclose(output) != 0) fatal_error("Error writing %s\n", path);
  console_keep_output();
}

void console_open_files(const char* input_path, const char* output_path, FILE** input, FILE** output) {
  *input = console_open_input(input_path);
  if (*input == nullptr) fatal_error("Error opening %s for input\n", input_path);
  if (console_same_file(*input, output_path)) fatal_error("Input and output are the same file\n");
  if (console_same_open_file(*input, stdout)) fatal_conflict("Input and standard output are the same file\n");
  if (console_same_file(stdout, output_path)) fatal_conflict("Output and standard output are the same file\n");
  *output = console_open_output(output_path);
  if (*output == nullptr) fatal_error("Error opening %s for output\n", output_path);
}

void console_fail_run(int status, const char* cause, const char* input_name, const char* output_name) {
  char text[4200];
  console_failure_text(text, sizeof text, status, cause, input_name, output_name);
  fatal_error("%s", text);
}

ptrdiff_t console_read(void* file, void* buffer, size_t capacity) {
  auto* in = static_cast<FILE*>(file);
  size_t got = fread(buffer, 1, capacity, in);
  if (got == 0 && ferror(in)) return -1;
  return ptrdiff_t(got);
}

int console_write(void* file, const void* data, size_t size) {
  return fwrite(data, 1, size, static_cast<FILE*>(file)) == size ? 0 : 1;
}

uint64_t console_percent_divisor(int64_t size) {
  uint64_t divisor = uint64_t((size + 99) / 100);
  return divisor == 0 ? 1 : divisor;
}

ConsoleProgress console_progress_for(int64_t size, uint64_t ahead) {
  return ConsoleProgress{size < 0 ? 0 : console_percent_divisor(size), ahead};
}

void console_show_progress(void* progress, unsigned long long count) {
  const auto* p = static_cast<const ConsoleProgress*>(progress);
  uint64_t share = p->divisor != 0 ? count / p->divisor : 0;
  if (p->divisor != 0 && share <= 100) {
    printf(" %" PRIu64 "%%\r", share);
  } else {
    printf(" %" PRIu64 " bytes\r", count > p->ahead ? uint64_t(count - p->ahead) : 0);
  }
}
