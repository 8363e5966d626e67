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

#include "programs/unfinished.h"

const char* const KELM_NOTICE = "Copyright (C) The Kelm developers. All rights reserved.";
const char* const KELM_METHOD = "Dynamic Markov modeling";
const char* const KELM_OPERANDS = "<infile> <outfile>";

namespace {

// The output file a run has opened and not finished, by a name without
// links (its slot of the unfinished outputs holds it); for a replacement,
// the name it takes when finished. Set with the ending signals held back.
constexpr int SLOT = 0;
char* unfinished_path = nullptr;
char* replaced_path = nullptr;

// Out of the signal handler: with the signals held back, so that none comes
// between the removal and the mark, and released after it, so that a
// console nobody reads cannot hold up an interruption.
void discard_unfinished_output() {
  sigset_t before;
  unfinished_hold(&before);
  unfinished_remove(SLOT);
  unfinished_release(&before);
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
  discard_unfinished_output();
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

int64_t console_file_size(FILE* file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return int64_t(info.st_size);
}

namespace {

// The files of a run against each other and against the standard streams
// that carry its console text; null for a file that is not there.
struct RunFiles {
  const struct stat* input;
  const struct stat* output;
};

enum Conflict { NO_CONFLICT, STDOUT_INPUT, STDOUT_OUTPUT, STDERR_INPUT, STDERR_OUTPUT, INPUT_OUTPUT };

bool stream_is(int fd, const struct stat* file) {
  struct stat stream;
  return file != nullptr && fstat(fd, &stream) == 0 && same_data(stream, *file);
}

bool stream_in_run(int fd, const RunFiles& files) {
  return stream_is(fd, files.input) || stream_is(fd, files.output);
}

// The first conflict, the streams first: they decide where a message may go.
Conflict run_conflict(const RunFiles& files) {
  if (stream_is(STDOUT_FILENO, files.input)) return STDOUT_INPUT;
  if (stream_is(STDOUT_FILENO, files.output)) return STDOUT_OUTPUT;
  if (stream_is(STDERR_FILENO, files.input)) return STDERR_INPUT;
  if (stream_is(STDERR_FILENO, files.output)) return STDERR_OUTPUT;
  if (files.input != nullptr && files.output != nullptr && same_data(*files.input, *files.output))
    return INPUT_OUTPUT;
  return NO_CONFLICT;
}

// Ends the program on the conflict, with its message on a stream that is no
// file of the run, or on none; the banner only where it was shown before.
[[noreturn]] void refuse_run(Conflict conflict, const RunFiles& files, const char* banner_of) {
  static const char* const MESSAGES[] = {
      "",
      "Input and standard output are the same file\n",
      "Output and standard output are the same file\n",
      "Input and standard error are the same file\n",
      "Output and standard error are the same file\n",
      "Input and output are the same file\n",
  };
  bool stdout_free = !stream_in_run(STDOUT_FILENO, files);
  bool stderr_free = !stream_in_run(STDERR_FILENO, files);
  if (conflict == STDOUT_INPUT || conflict == STDOUT_OUTPUT) {
    if (stderr_free) {
      if (banner_of != nullptr) print_banner(banner_of);
      fputs(MESSAGES[conflict], stderr);
    }
  } else if (stdout_free) {
    if (banner_of != nullptr && conflict == INPUT_OUTPUT) print_banner(banner_of);
    fputs(MESSAGES[conflict], stdout);
    fflush(stdout);
  }
  exit(-1);
}

}  // namespace

void console_check_operands(const char* program, const char* input_path, const char* output_path) {
  struct stat input, output;
  RunFiles files{stat(input_path, &input) == 0 ? &input : nullptr,
                 stat(output_path, &output) == 0 ? &output : nullptr};
  Conflict conflict = run_conflict(files);
  if (conflict != NO_CONFLICT) refuse_run(conflict, files, program);
}

void console_open_files(const char* input_path, const char* output_path, FILE** input, FILE** output) {
  *input = console_open_input(input_path);
  if (*input == nullptr) fatal_error("Error opening %s for input\n", input_path);
  struct stat opened, named;
  RunFiles files{fstat(fileno(*input), &opened) == 0 ? &opened : nullptr,
                 stat(output_path, &named) == 0 ? &named : nullptr};
  Conflict conflict = run_conflict(files);
  if (conflict != NO_CONFLICT) refuse_run(conflict, files, nullptr);
  *output = console_open_output(output_path, files.input);
  if (*output == nullptr) fatal_error("Error opening %s for output\n", output_path);
}

namespace {

// The bits an output may have: a regular input's permission bits (never
// its set-user-ID, set-group-ID or sticky bits), so that a private file
// does not come out readable by others; `otherwise` for any other input.
mode_t output_permissions(const struct stat* input, mode_t otherwise) {
  if (input == nullptr || !S_ISREG(input->st_mode)) return otherwise;
  return (input->st_mode & 0777) | (otherwise & ~mode_t(0777));
}

// A file's bits less those a regular input lacks.
mode_t narrowed_mode(mode_t mode, const struct stat* input) {
  return mode & 07777 & output_permissions(input, 07777);
}

// Takes a regular file as the run's output, with the ending signals held
// back by the caller: from here on, an end before it is finished removes
// it. `replaced` (taken over) is the name it takes when finished, or null.
// False when it is no regular file, or no memory is left for its name.
bool output_take(int fd, const char* path, char* replaced) {
  struct stat opened;
  char* real = nullptr;
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    real = realpath(path, nullptr);
    if (real == nullptr) real = strdup(path);
  }
  if (real == nullptr) {
    free(replaced);
    return false;
  }
  free(unfinished_path);
  free(replaced_path);
  unfinished_path = real;
  replaced_path = replaced;
  unfinished_mark(SLOT, unfinished_path, opened.st_dev, opened.st_ino);
  return true;
}

// The name of the file that `path` leads to: through its symbolic links
// when it is there, else `path` itself.
char* replacement_target(const char* path, bool there) {
  if (there) return realpath(path, nullptr);
  struct stat link;
  if (lstat(path, &link) == 0) return nullptr;  // a symbolic link to nothing
  return strdup(path);
}

// "<target>.XXXXXX", the target's last part cut so that it fits a name.
char* replacement_pattern(const char* target) {
  const size_t KEPT = 200;
  const char* slash = strrchr(target, '/');
  size_t folder = slash != nullptr ? size_t(slash + 1 - target) : 0;
  size_t name = strlen(target + folder);
  if (name > KEPT) name = KEPT;
  char* pattern = static_cast<char*>(malloc(folder + name + 8));
  if (pattern == nullptr) return nullptr;
  memcpy(pattern, target, folder + name);
  memcpy(pattern + folder + name, ".XXXXXX", 8);
  return pattern;
}

}  // namespace

FILE* console_open_replacement(const char* path, const struct stat* input) {
  struct stat existing;
  bool there = stat(path, &existing) == 0;
  if (there && !S_ISREG(existing.st_mode)) return nullptr;
  if (there) {
    // Only what the run could have written in place may be replaced.
    int probe = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return nullptr;
    close(probe);
  }
  char* target = replacement_target(path, there);
  char* pattern = target != nullptr ? replacement_pattern(target) : nullptr;
  if (pattern == nullptr) {
    free(target);
    return nullptr;
  }
  sigset_t before;
  unfinished_hold(&before);
  int fd = mkostemp(pattern, O_CLOEXEC);
  bool taken = fd >= 0 && output_take(fd, pattern, target);
  if (fd >= 0 && !taken) {
    unlink(pattern);
    close(fd);
  }
  unfinished_release(&before);
  if (fd < 0) free(target);
  free(pattern);
  if (!taken) return nullptr;
  if (there) {
    // The owner first: a change of owner drops the set-user-ID bits.
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      // Not the owner's to give: the new file is the user's, as any file
      // the run creates.
    }
    fchmod(fd, narrowed_mode(existing.st_mode, input));
  } else {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, output_permissions(input, 0666) & ~mask);
  }
  FILE* output = fdopen(fd, "wb");
  if (output == nullptr) {
    close(fd);
    discard_unfinished_output();
    return nullptr;
  }
  setvbuf(output, nullptr, _IONBF, 0);
  return output;
}

FILE* console_open_output(const char* path, const struct stat* input) {
  // An output that is there and no regular file may block on opening (a
  // FIFO waits for its reader) and is never removed: it opens with the
  // signals free. For a file, the signals wait until it is known as the
  // run's, so that none leaves it behind in between.
  struct stat existing;
  bool there = stat(path, &existing) == 0;
  if (there && S_ISREG(existing.st_mode) && existing.st_nlink > 1) return console_open_replacement(path, input);
  bool regular = !there || S_ISREG(existing.st_mode);
  sigset_t before;
  if (regular) unfinished_hold(&before);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, output_permissions(input, 0666));
  FILE* output = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (fd >= 0 && output == nullptr) close(fd);
  if (output != nullptr) output_take(fileno(output), path, nullptr);
  if (regular) unfinished_release(&before);
  if (output == nullptr) return nullptr;
  // A file that was there keeps its bits, less those the input lacks:
  // before any byte of the input's goes in.
  struct stat opened;
  if (input != nullptr && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    mode_t narrowed = narrowed_mode(opened.st_mode, input);
    if (narrowed != (opened.st_mode & 07777) && fchmod(fd, narrowed) != 0) {
      // Not the user's file: its bits are the owner's to set.
    }
  }
  setvbuf(output, nullptr, _IONBF, 0);
  return output;
}

int console_keep_output() {
  sigset_t before;
  unfinished_hold(&before);
  bool kept = !unfinished_marked(SLOT) || replaced_path == nullptr || rename(unfinished_path, replaced_path) == 0;
  if (kept) unfinished_clear(SLOT);
  unfinished_release(&before);
  return kept ? 0 : -1;
}

void console_finish_output(FILE* output, const char* path) {
  if (fclose(output) != 0 || console_keep_output() != 0) fatal_error("Error writing %s\n", path);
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
