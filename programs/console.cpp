#include "programs/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

const char* const KELM_NOTICE = "Copyright (C) The Kelm developers. All rights reserved.";
const char* const KELM_METHOD = "Dynamic Markov modeling";
const char* const KELM_OPERANDS = "<infile> <outfile>";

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

static void split_minutes(int32_t ms, long* minutes, double* seconds) {
  *minutes = long(ms / 1000.0 / 60.0);
  *seconds = ms / 1000.0 - 60.0 * double(*minutes);
}

void print_report_to(FILE* out, int32_t ms, int64_t in_size, int64_t out_size) {
  long minutes;
  double seconds;
  split_minutes(ms, &minutes, &seconds);
  if (in_size == 0) in_size = 1;
  if (out_size == 0) out_size = 1;
  int32_t ms_guarded = ms == 0 ? 1 : ms;
  double in = double(in_size);
  double outd = double(out_size);
  fprintf(out, "Reduced %5.1f%%  (%ld to %ld) in %ld:%04.1f\n", 100.0 - 100.0 * outd / in, long(in_size),
          long(out_size), minutes, seconds);
  fprintf(out, "Ratio: %5.2f:1", in / outd);
  fprintf(out, "  (%.3fb/B)\n", 8.0 * outd / in);
  fprintf(out, "Speed: %4.1fK/s", 1000.0 * in / ms_guarded * (1.0 / 1024));
  fprintf(out, "  (%.1fms/K)\n", 1024.0 * ms_guarded / in);
}

void print_restore_time_to(FILE* out, int32_t ms) {
  long minutes;
  double seconds;
  split_minutes(ms, &minutes, &seconds);
  fprintf(out, "Restored file in %ld:%04.1f\n", minutes, seconds);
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

int console_same_file(FILE* file, const char* path) {
  struct stat opened, named;
  if (file == nullptr || fstat(fileno(file), &opened) != 0 || stat(path, &named) != 0) return 0;
  return S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int64_t console_file_size(FILE* file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return int64_t(info.st_size);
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

void console_show_progress(void* divisor, unsigned long long count) {
  printf(" %ld%%\r", long(count / *static_cast<const uint64_t*>(divisor)));
}
