#include "programs/klm_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "programs/klm_files.h"
#include "programs/names.h"
#include "programs/output.h"
#include "programs/progress.h"
#include "programs/klm_members.h"
#include "programs/run_files.h"

namespace {

// printf into a string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first vsnprintf only measures, the second fills a string of exactly that
// length. The first pass uses up `args`, so the second needs the copy taken before it. A
// formatting error (a negative size) gives an empty string.
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list again;
  va_copy(again, args);
  int size = vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string text(size > 0 ? size_t(size) : 0, '\0');
  // The extra byte of capacity is for the terminating null, which lands on the string's own
  // terminator.
  if (size > 0) vsnprintf(text.data(), text.size() + 1, pattern, again);
  va_end(again);
  return text;
}

// The size test must come first: with a text shorter than the tail the subtraction would wrap
// around and compare would throw.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The monotonic clock is not set back or forward with the time of day, so the difference of two
// calls is a true duration.
double seconds_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// A job's context while it runs.
struct Work {
  KlmJob* job;
  const KlmSettings* settings;
  std::string shown;  // the operand's name in messages: "stdin" for "-"; escaped when printed
};

// `what` is a name, printed escaped.
void say(Work* w, int severity, const std::string& what, const std::string& reason) {
  w->job->severity = klm_worse(w->job->severity, severity);
  if (severity == KLM_WARNING && w->settings->options->verbosity == 0) return;
  w->job->messages += w->settings->name + ": " + (what.empty() ? "" : names_shown(what) + ": ") + reason + "\n";
}

void error(Work* w, const std::string& what, int errnum) { say(w, KLM_ERROR, what, strerror(errnum)); }

// Restoring, testing and listing want a trailer unless --no-check asks for
// an unchecked restore: what a file without one is, in the user's words.
const char* const NO_TRAILER = "no trailer: not a .klm file, or truncated";

// A failed read or write, told with the system's reason for the file it
// concerns: true when the status was one.
bool report_blamed_file(Work* w, int status, const KlmInput& in, const Output& out, const std::string& output_shown) {
  switch (run_files_blame(status)) {
    case RUN_BLAME_INPUT:
      error(w, w->shown, in.error != 0 ? in.error : EIO);
      return true;
    case RUN_BLAME_OUTPUT:
      // A reader of standard output that has seen enough (`klmcat f.klm |
      // head`) ends the program as it ends any other filter: by SIGPIPE,
      // without a message; started with SIGPIPE ignored, it reports the
      // write error as before.
      if (out.path.empty() && out.error == EPIPE && unfinished_pipe_ends_program()) unfinished_end_closed_pipe();
      error(w, output_shown, out.error != 0 ? out.error : EIO);
      return true;
    case RUN_BLAME_CAUSE:
      break;
  }
  return false;
}

// The reason of a run that failed, for the file it concerns. `limited`: the
// output was held to the trailer's declared length, so passing it is the
// trailer's mismatch.
void report_run_failure(Work* w, kelm_run* run, int status, const KlmInput& in, const Output& out,
                        const std::string& output_shown, bool limited) {
  if (limited && status == KELM_OUTPUT_LIMIT) return say(w, KLM_ERROR, w->shown, "damaged (length mismatch)");
  if (report_blamed_file(w, status, in, out, output_shown)) return;
  switch (status) {
    case KELM_OUT_OF_MEMORY:
      return say(w, KLM_ERROR, w->shown, "out of memory");
    case KELM_CHECKSUM_MISMATCH:
      return say(w, KLM_ERROR, w->shown, "damaged (checksum mismatch)");
    case KELM_LENGTH_MISMATCH:
      return say(w, KLM_ERROR, w->shown, "damaged (length mismatch)");
    case KELM_DAMAGED_INPUT:
      switch (kelm_run_trailer_outcome(run)) {
        case KELM_TRAILER_DAMAGED:
          // No magic at the end, as for a plain stream: the same refusal
          // unless the restore was asked unchecked.
          if (w->settings->options->check) return say(w, KLM_ERROR, w->shown, NO_TRAILER);
          return say(w, KLM_ERROR, w->shown, "damaged or not a .klm file (no trailer after the stream)");
        case KELM_TRAILER_DATA_BEFORE:
          return say(w, KLM_ERROR, w->shown, "damaged (data between the stream and its trailer)");
        default:
          return say(w, KLM_ERROR, w->shown, "damaged (the stream cannot be decoded)");
      }
    default:
      return say(w, KLM_ERROR, w->shown, kelm_run_message(run));
  }
}

// Where a job's output goes, checked before anything is written.
enum Target { TO_NOTHING, TO_STDOUT, TO_FILE, TO_DEVICE };

// The checks of an output name: not the input itself, not an existing file
// of any kind unless -f. A device or FIFO is written as it is only when -o
// names it (through links: /dev/stdout); at a name made from the operand's,
// where anyone who may write the folder can put one, -f replaces it with
// the new file as any other, and nothing is ever written into it.
bool choose_file_target(Work* w, const std::string& path, const struct stat& source, bool source_is_file,
                        Target* target) {
  struct stat existing;
  if (stat(path.c_str(), &existing) == 0) {
    if (source_is_file && run_files_same_data(existing, source)) {
      say(w, KLM_ERROR, w->shown, "input and output are the same file");
      return false;
    }
    if (!S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode) && !w->settings->options->output.empty()) {
      *target = TO_DEVICE;
      return true;
    }
  }
  struct stat link_info;
  if (lstat(path.c_str(), &link_info) == 0 && !w->settings->options->force) {
    say(w, KLM_WARNING, path, "already exists; not overwritten (use -f to replace it)");
    return false;
  }
  *target = TO_FILE;
  return true;
}

// On failure the error is already reported, but the descriptor may be open (when fstat failed), so
// callers run close_input in either case.
bool open_input(Work* w, const std::string& path, KlmInput* in, struct stat* info) {
  if (path == "-") {
    in->fd = STDIN_FILENO;
  } else {
    in->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in->fd < 0) {
      error(w, w->shown, errno);
      return false;
    }
  }
  if (fstat(in->fd, info) != 0) {
    error(w, w->shown, errno);
    return false;
  }
  in->regular = S_ISREG(info->st_mode);
  // A size of 0 means "not known" to the progress display, which then counts bytes.
  in->size = in->regular ? uint64_t(info->st_size) : 0;
  return true;
}

// The last KELM_TRAILER_SIZE bytes of a regular input, read where they are
// without moving the reads of the run: the bytes read (0 for a shorter
// file), or -1 with errno.
ssize_t read_regular_tail(const KlmInput& in, uint8_t* tail) {
  if (in.size < KELM_TRAILER_SIZE) return 0;
  return pread(in.fd, tail, KELM_TRAILER_SIZE, off_t(in.size - KELM_TRAILER_SIZE));
}

// What a regular input's end says before it is decoded: whether it ends in
// a trailer and the length that trailer declares.
struct DeclaredTrailer {
  bool framed = false;
  uint64_t length = 0;
};

bool read_declared_trailer(Work* w, const KlmInput& in, DeclaredTrailer* declared) {
  uint8_t tail[KELM_TRAILER_SIZE];
  ssize_t got = read_regular_tail(in, tail);
  if (got < 0) {
    error(w, w->shown, errno);
    return false;
  }
  unsigned long long length = 0;
  declared->framed = got == KELM_TRAILER_SIZE && kelm_trailer_read(tail, &length, nullptr) == 1;
  declared->length = length;
  return true;
}

void close_input(KlmInput* in) {
  // Standard input stays open, as the process and not the job owns descriptors 0 to 2.
  if (in->fd > STDERR_FILENO) close(in->fd);
  in->fd = -1;
}

// A name the system gives to an open descriptor (/dev/stdin, /dev/fd/N,
// /proc/self/fd/N): a chain of symbolic links that reaches one in /proc,
// which stands for whatever the descriptor holds, a regular file included.
// Nothing beside such a name belongs with its file.
bool is_descriptor_name(const std::string& path) {
  struct stat proc;
  if (lstat("/proc/self", &proc) != 0) return false;
  std::string at = path;
  for (int links = 0; links < 40; links++) {
    struct stat info;
    if (lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
    if (info.st_dev == proc.st_dev) return true;
    char target[PATH_MAX];
    ssize_t length = readlink(at.c_str(), target, sizeof target);
    if (length <= 0 || size_t(length) == sizeof target) return false;
    std::string next(target, size_t(length));
    at = next[0] == '/' ? next : names_folder(at) + "/" + next;
  }
  return false;
}

// The operand as a file: there, and of a kind this mode takes. Standard
// input passes. A FIFO or a device is coded beside itself only with -f, a
// descriptor's name never.
bool check_operand(Work* w, const std::string& path, bool needs_regular) {
  if (path == "-") return true;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    error(w, w->shown, errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    say(w, KLM_WARNING, w->shown, "is a directory -- ignored");
    return false;
  }
  bool descriptor = needs_regular && is_descriptor_name(path);
  if ((!S_ISREG(info.st_mode) && needs_regular && !w->settings->options->force) || descriptor) {
    say(w, KLM_WARNING, w->shown, "not a regular file -- ignored");
    return false;
  }
  return true;
}

// Standard error is the file at the output's name (a FIFO, a file that -f
// would replace): console text would go into the data, and the refusal's
// message there too, so it goes to standard output when no data goes there,
// else nowhere.
bool stderr_is_output(Work* w, const std::string& path) {
  struct stat existing;
  if (stat(path.c_str(), &existing) != 0 || !run_files_stream_is(STDERR_FILENO, &existing)) return false;
  bool stdout_free = !w->settings->data_on_stdout && !run_files_stream_is(STDOUT_FILENO, &existing);
  w->job->messages_to = stdout_free ? KLM_MESSAGES_ON_STDOUT : KLM_MESSAGES_NOWHERE;
  say(w, KLM_ERROR, path, "output and standard error are the same file");
  return true;
}

// The checks of a job's output before anything is opened for writing; false,
// with the message, when the job goes no further.
bool choose_target(Work* w, bool compress, bool test_only, const std::string& output_name, const KlmInput& in,
                   const struct stat& source, bool source_is_file, Target* target) {
  const KlmOptions& o = *w->settings->options;
  *target = test_only ? TO_NOTHING : output_name.empty() ? TO_STDOUT : TO_FILE;
  if (*target == TO_STDOUT) {
    if (compress && isatty(STDOUT_FILENO) && !o.force) {
      say(w, KLM_ERROR, "", "compressed data not written to a terminal (use -f to force)");
      return false;
    }
    if (source_is_file && run_files_stream_is(STDOUT_FILENO, &source)) {
      say(w, KLM_ERROR, w->shown, "input file is standard output");
      return false;
    }
  }
  if (*target == TO_FILE && stderr_is_output(w, output_name)) return false;
  if (*target == TO_FILE && !choose_file_target(w, output_name, source, source_is_file, target)) return false;
  if (!compress && isatty(in.fd) && !o.force) {
    say(w, KLM_ERROR, "", "compressed data not read from a terminal (use -f to force)");
    return false;
  }
  return true;
}

// Returns 0 or an errno.
int open_output(Output* out, Target target, const std::string& output_name, int slot) {
  if (target == TO_STDOUT) output_stdout(out);
  if (target == TO_FILE) return output_create_temporary(out, output_name, OUTPUT_HIDDEN, slot);
  if (target == TO_DEVICE) return output_open_device(out, output_name);
  return 0;
}

// The coding itself on one run, one stream whatever the size. An
// expansion of a regular file stops once it passes `limit` (null for none):
// a damaged stream cannot write more than its trailers declare.
int code_run(Work* w, kelm_run* run, bool compress, KlmInput* in, KlmSink* sink, const uint64_t* limit) {
  kelm_run_set_trailer(run, compress ? w->settings->options->check : 1);
  if (compress) return kelm_run_compress(run, klm_input_read, in, klm_sink_write, sink);
  if (limit != nullptr) return kelm_run_expand_limited(run, klm_input_read, in, klm_sink_write, sink, *limit);
  return kelm_run_expand(run, klm_input_read, in, klm_sink_write, sink);
}

// The coding in members on the worker's threads.
int code_blocks(kelm_blocks* blocks, bool compress, KlmInput* in, KlmSink* sink, const uint64_t* limit) {
  if (compress) return kelm_blocks_compress(blocks, klm_input_read, in, klm_sink_write, sink);
  return kelm_blocks_expand(blocks, klm_input_read, in, klm_sink_write, sink, limit != nullptr ? *limit : ULLONG_MAX);
}

// The library's words for a member that failed ("Member 2, at byte 40 of
// the input: Checksum mismatch") inside klm's: lower case after the name.
std::string blocks_cause(const kelm_blocks* blocks) {
  std::string cause = kelm_blocks_message(blocks);
  if (!cause.empty()) cause[0] = char(tolower((unsigned char)cause[0]));
  size_t last = cause.rfind(": ");
  if (last != std::string::npos && last + 2 < cause.size())
    cause[last + 2] = char(tolower((unsigned char)cause[last + 2]));
  return cause;
}

// The reason of a blocks coding that failed. Its limit is the trailers' sum,
// so passing it is a length mismatch; a member's damage names the member.
void report_blocks_failure(Work* w, const kelm_blocks* blocks, int status, const KlmInput& in, const Output& out,
                           const std::string& output_shown) {
  if (status == KELM_OUTPUT_LIMIT) return say(w, KLM_ERROR, w->shown, "damaged (length mismatch)");
  if (report_blamed_file(w, status, in, out, output_shown)) return;
  switch (status) {
    case KELM_OUT_OF_MEMORY:
      return say(w, KLM_ERROR, w->shown, "out of memory (" + blocks_cause(blocks) + ")");
    case KELM_CHECKSUM_MISMATCH:
    case KELM_LENGTH_MISMATCH:
    case KELM_DAMAGED_INPUT:
      return say(w, KLM_ERROR, w->shown, "damaged (" + blocks_cause(blocks) + ")");
    default:
      return say(w, KLM_ERROR, w->shown, kelm_blocks_message(blocks));
  }
}

// An announcement's first bytes: the empty stream and the tag.
const uint8_t ANNOUNCED[KLM_HEAD_SIZE] = {0xFF, 0x00, 0xA5};

// A file of several blocks starts with an announcement.
bool starts_announced(const KlmInput& in) {
  return in.head_size == KLM_HEAD_SIZE && memcmp(in.head, ANNOUNCED, KLM_HEAD_SIZE) == 0;
}

// What a plain read of a regular file finds of its trailers (each 16 bytes
// that end in the magic). The sum of their lengths, saturated: members
// joined one after the other each end in their own, so a whole file never
// restores to more; a file of one member gives its trailer's length alone,
// unless its stream holds the magic by chance, which only loosens the
// limit. The announcements are those trailers of nothing that close the
// 25 bytes of one.
struct FoundTrailers {
  uint64_t sum = 0;
  uint64_t trailers = 0;
  uint64_t announcements = 0;
};

// A read far faster than the decoding. False with the message on a failed
// read.
bool find_trailers(Work* w, const KlmInput& in, FoundTrailers* found) {
  const size_t BEFORE = KLM_ANNOUNCEMENT_SIZE - KELM_TRAILER_SIZE;  // an announcement's bytes before its trailer
  const size_t CHUNK = size_t(1) << 20;
  const size_t KEEP = KLM_ANNOUNCEMENT_SIZE - 1;
  std::vector<uint8_t> buffer(KEEP + CHUNK);
  size_t held = 0;
  uint64_t at = 0;
  *found = FoundTrailers{};
  while (at < in.size) {
    ssize_t got = pread(in.fd, buffer.data() + held, CHUNK, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error(w, w->shown, errno);
      return false;
    }
    if (got == 0) break;
    at += uint64_t(got);
    size_t size = held + size_t(got);
    // The bytes held back are there for what comes before a trailer; the
    // trailers that start among their first ones were counted already.
    size_t first = held > KELM_TRAILER_SIZE - 1 ? held - (KELM_TRAILER_SIZE - 1) : 0;
    for (size_t start = first; start + KELM_TRAILER_SIZE <= size; start++) {
      const uint8_t* magic = buffer.data() + start + KELM_TRAILER_SIZE - 4;
      if (magic[0] != 0xB1) continue;
      unsigned long long length = 0;
      uint32_t checksum = 0;
      if (kelm_trailer_read(buffer.data() + start, &length, &checksum) != 1) continue;
      found->sum = length > UINT64_MAX - found->sum ? UINT64_MAX : found->sum + length;
      found->trailers++;
      if (length == 0 && checksum == 0 && start >= BEFORE &&
          memcmp(buffer.data() + start - BEFORE, ANNOUNCED, sizeof ANNOUNCED) == 0)
        found->announcements++;
    }
    held = size < KEEP ? size : KEEP;
    memmove(buffer.data(), buffer.data() + size - held, held);
  }
  return true;
}

// What a coding that succeeded did, for its line of -v.
struct CodingDone {
  unsigned long long read_bytes;
  unsigned long long written;
  bool checked;
  unsigned long long members;  // of a file of several blocks, else 0
  unsigned threads;
};

// The line of -v for a job that succeeded.
void report_done(Work* w, const CodingDone& done, bool compress, bool test_only, Target target,
                 const std::string& output_name, double seconds) {
  unsigned long long read_bytes = done.read_bytes;
  unsigned long long written = done.written;
  bool checked = done.checked;
  double rate = seconds > 0 ? double(compress ? read_bytes : written) / seconds / 1e6 : 0.0;
  std::string line;
  if (compress) {
    double ratio = written != 0 ? double(read_bytes) / double(written) : 0.0;
    double bits = read_bytes != 0 ? 8.0 * double(written) / double(read_bytes) : 0.0;
    line = format("%llu -> %llu bytes, ratio %.3f, %.3f bits/byte, %.2f MB/s", read_bytes, written, ratio, bits,
                  rate);
  } else {
    line = format("%llu -> %llu bytes, %s, %.2f MB/s", read_bytes, written,
                  checked ? "checksum and length checked" : "no trailer: nothing could be checked", rate);
  }
  if (test_only) line = checked ? "OK" : "OK (no trailer: nothing could be checked)";
  if (done.members > 1)
    line += format(", %llu members on %u thread%s", done.members, done.threads, done.threads == 1 ? "" : "s");
  if (target == TO_FILE || target == TO_DEVICE) line += " -> " + names_shown(output_name);
  w->job->messages += w->settings->name + ": " + names_shown(w->shown) + ": " + line + "\n";
}

// One coding from `path` to the output the options give it, the output put
// in place only when complete. `output_name` is "" for standard output.
void code_file(Work* w, KlmWorker* worker, bool compress, const std::string& path, const std::string& output_name,
               bool test_only) {
  const KlmOptions& o = *w->settings->options;
  KlmInput in;
  struct stat source;
  if (!open_input(w, path, &in, &source)) return close_input(&in);
  bool source_is_file = path != "-" && in.regular;
  // A regular input's trailer is read before anything is decoded: one
  // without is refused at once, unless asked for unchecked; a pipe's is
  // known only at its end.
  DeclaredTrailer declared;
  if (!compress && in.regular) {
    if (!read_declared_trailer(w, in, &declared)) return close_input(&in);
    if (!declared.framed && o.check) {
      say(w, KLM_ERROR, w->shown, NO_TRAILER);
      return close_input(&in);
    }
  }
  Target target;
  if (!choose_target(w, compress, test_only, output_name, in, source, source_is_file, &target))
    return close_input(&in);
  if (!compress && !klm_input_read_head(&in)) {
    error(w, w->shown, in.error);
    return close_input(&in);
  }
  FoundTrailers found;
  if (declared.framed && !find_trailers(w, in, &found)) return close_input(&in);
  const uint64_t* limit = declared.framed ? &found.sum : nullptr;

  Output out;
  std::string output_shown = output_name.empty() ? "stdout" : output_name;
  int opened = open_output(&out, target, output_name, worker->slot);
  if (opened != 0) {
    error(w, output_shown, opened);
    return close_input(&in);
  }
  // A file of one block is coded as a stream as it comes, with no block
  // held; a file that starts with an announcement is restored on every
  // thread, any other as one stream on one (the library would do the same
  // there, and the run tells what its trailer was).
  bool blocks = compress ? klm_job_in_blocks(o, in.regular, in.size) : starts_announced(in);
  KlmSink sink{target == TO_NOTHING ? nullptr : &out};
  ProgressMeter meter;
  meter.name = names_shown(w->shown);
  meter.size = in.size;
  meter.compress = compress;
  meter.input = &in.taken;
  meter.output = &sink.given;
  progress_meter_start(&meter, worker->progress);
  double start = seconds_now();
  int status = blocks ? code_blocks(worker->blocks, compress, &in, &sink, limit)
                      : code_run(w, worker->run, compress, &in, &sink, limit);
  double seconds = seconds_now() - start;
  progress_meter_stop(&meter);
  close_input(&in);
  // A pipe, or a file that lost its trailer while it was read.
  bool no_trailer = !blocks && !compress && o.check && status == KELM_OK &&
                    kelm_run_trailer_outcome(worker->run) == KELM_TRAILER_ABSENT;
  if (status != KELM_OK || no_trailer) {
    output_discard(&out);
    if (no_trailer) return say(w, KLM_ERROR, w->shown, NO_TRAILER);
    if (blocks) return report_blocks_failure(w, worker->blocks, status, in, out, output_shown);
    return report_run_failure(w, worker->run, status, in, out, output_shown, limit != nullptr);
  }
  if (target != TO_NOTHING) {
    // A source is removed only once its output would outlast a power cut.
    bool removing = o.remove_source && source_is_file && target == TO_FILE;
    OutputFinish how{o.force, !compress, o.synchronous || removing, w->settings->umask_bits};
    int finished = output_finish(&out, source_is_file ? &source : nullptr, how);
    if (finished == EEXIST) return say(w, KLM_WARNING, output_name, "already exists; not overwritten");
    if (finished != 0) return error(w, output_shown, finished);
  }
  if (o.verbosity >= 2) {
    CodingDone done{};
    if (blocks) {
      done = {kelm_blocks_bytes_read(worker->blocks), kelm_blocks_bytes_written(worker->blocks), true,
              kelm_blocks_members(worker->blocks), kelm_blocks_threads(worker->blocks)};
    } else {
      done = {kelm_run_bytes_read(worker->run), kelm_run_bytes_written(worker->run),
              kelm_run_trailer_checked(worker->run) != 0, 0, 1};
    }
    report_done(w, done, compress, test_only, target, output_name, seconds);
  }
  if (o.remove_source && source_is_file && target == TO_FILE && unlink(path.c_str()) != 0) error(w, w->shown, errno);
}

void compress_operand(Work* w, KlmWorker* worker) {
  const KlmOptions& o = *w->settings->options;
  const std::string& path = w->job->operand;
  if (!check_operand(w, path, !o.to_stdout)) return;
  bool to_stdout = o.to_stdout || (path == "-" && o.output.empty());
  if (!to_stdout && o.output.empty() && ends_with(path, o.suffix) && !o.force) {
    if (w->job->found_in_folder) return;
    return say(w, KLM_WARNING, w->shown, "already has " + o.suffix + " suffix -- unchanged");
  }
  std::string output = to_stdout ? "" : !o.output.empty() ? o.output : path + o.suffix;
  code_file(w, worker, true, path, output, false);
}

void decompress_operand(Work* w, KlmWorker* worker) {
  const KlmOptions& o = *w->settings->options;
  std::string path = w->job->operand;
  bool test_only = o.mode == KLM_TEST;
  // A name given without its suffix stands for the file with it.
  struct stat info;
  if (path != "-" && !ends_with(path, o.suffix) && stat(path.c_str(), &info) != 0 &&
      stat((path + o.suffix).c_str(), &info) == 0) {
    path += o.suffix;
    w->shown = path;
  }
  if (!check_operand(w, path, !o.to_stdout && !test_only)) return;
  bool to_stdout = o.to_stdout || (path == "-" && o.output.empty());
  std::string output;
  if (!test_only && !to_stdout) {
    output = o.output;
    if (output.empty()) {
      if (!ends_with(path, o.suffix) || names_base(path).size() == o.suffix.size()) {
        if (w->job->found_in_folder) return;
        return say(w, KLM_WARNING, w->shown, "unknown suffix -- ignored");
      }
      output = path.substr(0, path.size() - o.suffix.size());
    }
  }
  code_file(w, worker, false, path, output, test_only);
}

int discard_write(void*, const void*, size_t) { return 0; }

// The members of a regular file from byte `from` on, restored and checked
// as -t checks them, the bytes thrown away, never more than `limit` (what
// the file's trailers declare: a hostile stream may restore without end).
// False when the file is damaged (or the heap refuses a run).
bool decode_members(KlmInput* in, uint64_t from, uint64_t limit, KlmMembers* found) {
  if (lseek(in->fd, off_t(from), SEEK_SET) != off_t(from)) return false;
  kelm_run* run = kelm_run_create();
  if (run == nullptr) return false;
  kelm_run_set_trailer(run, 1);
  bool whole = kelm_run_expand_limited(run, klm_input_read, in, discard_write, nullptr, limit) == KELM_OK;
  *found = KlmMembers{kelm_run_member_count(run), kelm_run_bytes_written(run), 0};
  kelm_run_free(run);
  return whole;
}

// Reads the trailer without decoding: from the end of a file, or from the
// last bytes of a pipe once it has ended.
void list_operand(Work* w) {
  const std::string& path = w->job->operand;
  if (!check_operand(w, path, false)) return;
  KlmInput in;
  struct stat info;
  if (!open_input(w, path, &in, &info)) return close_input(&in);
  uint8_t tail[KELM_TRAILER_SIZE];
  uint64_t size = 0;
  size_t have = 0;
  if (in.regular) {
    size = in.size;
    ssize_t got = read_regular_tail(in, tail);
    if (got < 0) {
      error(w, w->shown, errno);
      return close_input(&in);
    }
    have = size_t(got);
  } else {
    uint8_t block[65536];
    for (;;) {
      ptrdiff_t got = klm_input_read(&in, block, sizeof block);
      if (got < 0) {
        error(w, w->shown, in.error);
        return close_input(&in);
      }
      if (got == 0) break;
      size += uint64_t(got);
      size_t n = size_t(got);
      if (n >= KELM_TRAILER_SIZE) {
        memcpy(tail, block + n - KELM_TRAILER_SIZE, KELM_TRAILER_SIZE);
        have = KELM_TRAILER_SIZE;
      } else {
        size_t drop = have + n > KELM_TRAILER_SIZE ? have + n - KELM_TRAILER_SIZE : 0;
        memmove(tail, tail + drop, have - drop);
        have -= drop;
        memcpy(tail + have, block, n);
        have += n;
      }
    }
  }
  // A file of announced members lists them all without decoding. Members
  // joined without announcements are found by decoding them, when the file
  // holds more than one trailer; a pipe, or a file that will not decode, is
  // listed from its last trailer.
  KlmMembers members{0, 0, 0};
  bool announced = in.regular && klm_members_walk(in.fd, size, &members);
  FoundTrailers found;
  if (in.regular && !announced && !find_trailers(w, in, &found)) return close_input(&in);
  if (found.trailers > 1) {
    // Every announced member walked has its announcement before it; the
    // others the decoder met are among its members.
    KlmMembers decoded{0, 0, 0};
    if (decode_members(&in, members.end, found.sum, &decoded) && found.announcements >= members.blocks &&
        decoded.blocks >= found.announcements - members.blocks) {
      uint64_t blocks = members.blocks + decoded.blocks - (found.announcements - members.blocks);
      if (blocks > 1) {
        members.blocks = blocks;
        members.original += decoded.original;
        announced = true;
      }
    }
  }
  close_input(&in);
  unsigned long long original = members.original;
  bool framed = announced || (have == KELM_TRAILER_SIZE && kelm_trailer_read(tail, &original, nullptr) == 1);
  if (!framed && w->settings->options->check) return say(w, KLM_ERROR, w->shown, NO_TRAILER);
  std::string original_text = framed ? format("%llu", original) : "-";
  std::string ratio = framed && size > KELM_TRAILER_SIZE
                          ? format("%.3f", double(original) / double(size))
                          : "-";
  w->job->listing = format("%12" PRIu64 " %12s %7s  %-6s %s\n", size, original_text.c_str(), ratio.c_str(),
                           announced ? format("crc32c*%" PRIu64, members.blocks).c_str()
                           : framed  ? "crc32c"
                                     : "none",
                           names_shown(w->shown).c_str());
  w->job->listed = true;
  w->job->listed_compressed = size;
  w->job->listed_original = original;
  w->job->listed_original_known = framed;
}

}  // namespace

bool klm_job_in_blocks(const KlmOptions& options, bool known, uint64_t size) {
  // Members end in trailers: without them there is one stream.
  if (!options.check || options.block_size == 0) return false;
  return !known || size > options.block_size;
}

// KLM_ERROR is 1 and KLM_WARNING is 2, so the larger number is not the worse one and a plain
// maximum would be wrong.
int klm_worse(int a, int b) {
  if (a == KLM_ERROR || b == KLM_ERROR) return KLM_ERROR;
  if (a == KLM_WARNING || b == KLM_WARNING) return KLM_WARNING;
  return KLM_FINE;
}

void klm_job_run(KlmJob* job, const KlmSettings& settings, KlmWorker* worker) {
  Work w{job, &settings, job->operand == "-" ? "stdin" : job->operand};
  switch (settings.options->mode) {
    case KLM_COMPRESS:
      return compress_operand(&w, worker);
    case KLM_DECOMPRESS:
    case KLM_TEST:
      return decompress_operand(&w, worker);
    case KLM_LIST:
      return list_operand(&w);
  }
}

// The column widths are the same as in list_operand and klm_list_totals; change all three
// together.
std::string klm_list_header() {
  return format("%12s %12s %7s  %-6s %s\n", "compressed", "original", "ratio", "check", "name");
}

// One row without a known original size makes the caller pass false, and then both the sum and the
// ratio are shown as "-".
std::string klm_list_totals(uint64_t compressed, uint64_t original, bool original_known) {
  std::string original_text = original_known ? format("%" PRIu64, original) : "-";
  std::string ratio = original_known && compressed != 0 ? format("%.3f", double(original) / double(compressed)) : "-";
  return format("%12" PRIu64 " %12s %7s  %-6s %s\n", compressed, original_text.c_str(), ratio.c_str(), "", "(totals)");
}
