// klm: compresses and restores files the way people expect of a compressor
// on the command line, writing .klm files (members: a Kelm stream and its
// trailer each). A file larger than a block is coded in members on every
// thread; smaller files may be coded several at once, each on a thread of
// its own; messages and outputs keep the order of the operands.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "include/kelm.h"
#include "programs/console.h"
#include "programs/klm_files.h"
#include "programs/klm_jobs.h"
#include "programs/klm_options.h"
#include "programs/names.h"
#include "programs/run_files.h"
#include "programs/unfinished.h"

namespace {

// The files below a folder, in name order, folders first walked in turn;
// links are not followed.
void add_folder(const std::string& folder, std::vector<KlmJob>* jobs, std::string* messages, int* severity,
                const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *messages += name + ": " + names_shown(folder) + ": " + strerror(errno) + "\n";
    *severity = klm_worse(*severity, KLM_ERROR);
    return;
  }
  std::vector<std::string> entries;
  while (dirent* entry = readdir(dir)) {
    std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") entries.push_back(entry_name);
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    std::string path = folder + (folder.back() == '/' ? "" : "/") + entry;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      add_folder(path, jobs, messages, severity, name);
    } else if (S_ISREG(info.st_mode)) {
      KlmJob job;
      job.operand = path;
      job.found_in_folder = true;
      jobs->push_back(job);
    }
  }
}

void write_text(FILE* stream, const std::string& text) {
  if (!text.empty()) fwrite(text.data(), 1, text.size(), stream);
  fflush(stream);
}

// Ends each finished job in order: its messages, its row of a listing.
struct Printer {
  int severity = KLM_FINE;
  uint64_t compressed = 0;
  uint64_t original = 0;
  bool original_known = true;
  int rows = 0;

  void print(const KlmJob& job) {
    if (job.messages_to != KLM_MESSAGES_NOWHERE)
      write_text(job.messages_to == KLM_MESSAGES_ON_STDOUT ? stdout : stderr, job.messages);
    if (job.listed) {
      write_text(stdout, job.listing);
      compressed += job.listed_compressed;
      original += job.listed_original;
      original_known = original_known && job.listed_original_known;
      rows++;
    }
    severity = klm_worse(severity, job.severity);
  }
};

// A worker's run and blocks object, made on its own thread.
bool worker_make(KlmWorker* worker, const KlmOptions& options, unsigned threads, int slot, bool progress) {
  unsigned long long block_size = options.block_size != 0 ? options.block_size : KLM_DEFAULT_BLOCK_SIZE;
  *worker = KlmWorker{kelm_run_create(), kelm_blocks_create(threads, block_size), slot, progress};
  return worker->run != nullptr && worker->blocks != nullptr;
}

void worker_free(KlmWorker* worker) {
  kelm_run_free(worker->run);
  kelm_blocks_free(worker->blocks);
}

void job_out_of_memory(KlmJob* job, const KlmSettings& settings) {
  job->severity = KLM_ERROR;
  job->messages = settings.name + ": out of memory\n";
}

// A group of jobs, jobs[begin..end): `workers` threads take the next job as
// they come free, the largest files first, so that a large file left for
// last does not run on alone while the other threads wait; each codes its
// job's members on `threads` threads. The main thread prints each job once
// it and those before it are done. As many workers as the system lets it
// start, down to one; false, with nothing done, when not even one starts.
bool run_in_parallel(std::vector<KlmJob>* jobs, size_t begin, size_t end, const KlmSettings& settings, int workers,
                     unsigned threads, Printer* printer) {
  std::vector<size_t> order;
  std::vector<off_t> sizes(jobs->size(), 0);
  for (size_t i = begin; i < end; i++) {
    order.push_back(i);
    struct stat info;
    if (stat((*jobs)[i].operand.c_str(), &info) == 0) sizes[i] = info.st_size;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  std::atomic<size_t> next{0};
  std::vector<char> done(jobs->size(), 0);
  std::mutex lock;
  std::condition_variable finished;
  bool alone = workers == 1;
  auto work = [&](int t) {
    unfinished_block_outside_signals();
    KlmWorker worker;
    bool made = worker_make(&worker, *settings.options, threads, t, alone && settings.progress);
    for (size_t taken = next++; taken < order.size(); taken = next++) {
      size_t i = order[taken];
      if (made)
        klm_job_run(&(*jobs)[i], settings, &worker);
      else
        job_out_of_memory(&(*jobs)[i], settings);
      std::lock_guard<std::mutex> hold(lock);
      done[i] = 1;
      finished.notify_all();
    }
    worker_free(&worker);
  };
  std::vector<std::thread> started;
  started.reserve(size_t(workers));
  for (int t = 0; t < workers; t++) {
    // A thread that cannot be made (a process limit, no room for its stack)
    // leaves the jobs to those that could.
    try {
      started.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (started.empty()) return false;
  for (size_t i = begin; i < end; i++) {
    std::unique_lock<std::mutex> hold(lock);
    finished.wait(hold, [&] { return done[i] != 0; });
    hold.unlock();
    printer->print((*jobs)[i]);
  }
  for (std::thread& worker : started) worker.join();
  return true;
}

// The jobs of the operands, those of a folder walked by -r in its place;
// the messages of folders that cannot be read are printed here.
std::vector<KlmJob> collect_jobs(const KlmOptions& options, const std::string& name, Printer* printer) {
  std::string early;
  std::vector<KlmJob> jobs;
  for (const std::string& operand : options.operands) {
    struct stat info;
    if (options.recursive && operand != "-" && stat(operand.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      add_folder(operand, &jobs, &early, &printer->severity, name);
      continue;
    }
    KlmJob job;
    job.operand = operand;
    jobs.push_back(job);
  }
  write_text(stderr, early);
  return jobs;
}

// The threads of -T: 0, or none given, is the cores this process may run on.
int thread_count(const KlmOptions& options) {
  int threads = options.threads > 0 ? options.threads : int(kelm_cores());
  return threads < 1 ? 1 : threads;
}

// Files go one at a time through one stream (standard input or output), or
// when listed (which decodes nothing).
bool one_at_a_time(const KlmOptions& options, const std::vector<KlmJob>& jobs) {
  return options.to_stdout || options.mode == KLM_LIST ||
         std::any_of(jobs.begin(), jobs.end(), [](const KlmJob& j) { return j.operand == "-"; });
}

// A job worth every thread: a file of more than one block, as it is to be
// compressed or as its first bytes announce it; standard input and what is
// not a regular file may be of any size. Names that are not there, folders and such are small:
// their job is a message.
bool job_is_large(const KlmOptions& options, const KlmJob& job) {
  if (job.operand == "-") return options.mode != KLM_LIST;
  struct stat info;
  std::string path = job.operand;
  if (options.mode != KLM_COMPRESS && stat(path.c_str(), &info) != 0) path += options.suffix;
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) return options.mode != KLM_LIST;
  if (options.mode == KLM_COMPRESS) return klm_job_in_blocks(options, true, uint64_t(info.st_size));
  static const uint8_t ANNOUNCED[3] = {0xFF, 0x00, 0xA5};
  uint8_t head[3];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool announced = pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) && memcmp(head, ANNOUNCED, 3) == 0;
  close(fd);
  return announced;
}

// Some job writes its data to standard output: -c, or standard input coded
// without -o.
bool data_on_stdout(const KlmOptions& options) {
  if (options.mode != KLM_COMPRESS && options.mode != KLM_DECOMPRESS) return false;
  const std::vector<std::string>& operands = options.operands;
  return options.to_stdout ||
         (options.output.empty() && std::find(operands.begin(), operands.end(), "-") != operands.end());
}

// Standard error is the standard output that carries the data: every
// message, warning or progress would go into it, and there is no other
// place for the refusal's.
bool stderr_in_data(const KlmOptions& options) {
  struct stat data;
  return data_on_stdout(options) && fstat(STDOUT_FILENO, &data) == 0 && run_files_stream_is(STDERR_FILENO, &data);
}

KlmSettings settings_for(const KlmOptions& options, const std::string& name) {
  KlmSettings settings;
  settings.data_on_stdout = data_on_stdout(options);
  settings.options = &options;
  settings.name = name;
  settings.progress = options.verbosity > 0 && options.mode != KLM_LIST &&
                      (options.progress == KLM_PROGRESS_ON ||
                       (options.progress == KLM_PROGRESS_AUTO && isatty(STDERR_FILENO)));
  mode_t mask = umask(0);
  umask(mask);
  settings.umask_bits = mask;
  return settings;
}

// The jobs jobs[begin..end) one after the other on the calling thread,
// their members on `threads` threads; false when there is no memory for it.
bool run_in_turn(std::vector<KlmJob>* jobs, size_t begin, size_t end, const KlmSettings& settings,
                 unsigned threads, Printer* printer) {
  KlmWorker worker;
  bool made = worker_make(&worker, *settings.options, threads, 0, settings.progress);
  if (made) {
    for (size_t i = begin; i < end; i++) {
      klm_job_run(&(*jobs)[i], settings, &worker);
      printer->print((*jobs)[i]);
    }
  }
  worker_free(&worker);
  return made;
}

// How the threads are shared: a large job alone, its members on all of them
// (on a worker, so that the main thread takes the signals while the
// library's threads code); a run of small jobs between large ones one at a
// time on the main thread, or, when -T is given, several at once, each on a
// thread of its own. Either way every job's bytes are the same, and
// messages keep the operands' order.
bool run_jobs(std::vector<KlmJob>* jobs, const KlmSettings& settings, int threads, Printer* printer) {
  const KlmOptions& options = *settings.options;
  bool in_turn = one_at_a_time(options, *jobs);
  int at_once = options.threads >= 0 ? std::min(threads, KLM_MAX_THREADS) : 1;
  for (size_t begin = 0; begin < jobs->size();) {
    size_t end = begin + 1;
    bool large = job_is_large(options, (*jobs)[begin]);
    if (in_turn || at_once == 1 || large) {
      // Standard input or output, listing, or files one at a time: each
      // job in turn, a large one with its threads.
      bool alone = !large || !run_in_parallel(jobs, begin, end, settings, 1, unsigned(threads), printer);
      if (alone && !run_in_turn(jobs, begin, end, settings, large ? unsigned(threads) : 1u, printer)) return false;
      begin = end;
      continue;
    }
    while (end < jobs->size() && !job_is_large(options, (*jobs)[end])) end++;
    int workers = std::min(at_once, int(end - begin));
    if (!run_in_parallel(jobs, begin, end, settings, workers, 1, printer) &&
        !run_in_turn(jobs, begin, end, settings, 1, printer))
      return false;
    begin = end;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  console_prepare();
  KlmOptions options;
  std::string problem;
  std::string name = names_program(argc > 0 ? argv[0] : nullptr, "klm");
  switch (klm_parse(argc, argv, &options, &problem)) {
    case KLM_PARSE_HELP:
      write_text(stdout, klm_help_text(name));
      return 0;
    case KLM_PARSE_VERSION:
      write_text(stdout, klm_version_text(name));
      return 0;
    case KLM_PARSE_USAGE:
      fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", name.c_str(), problem.c_str(), name.c_str());
      return KLM_ERROR;
    case KLM_PARSE_RUN:
      break;
  }
  if (options.operands.empty()) options.operands.push_back("-");
  if (stderr_in_data(options)) return KLM_ERROR;

  Printer printer;
  std::vector<KlmJob> jobs = collect_jobs(options, name, &printer);
  KlmSettings settings = settings_for(options, name);
  if (options.mode == KLM_LIST) write_text(stdout, klm_list_header());
  if (!run_jobs(&jobs, settings, thread_count(options), &printer)) {
    fprintf(stderr, "%s: out of memory\n", name.c_str());
    return KLM_ERROR;
  }
  if (options.mode == KLM_LIST && printer.rows > 1)
    write_text(stdout, klm_list_totals(printer.compressed, printer.original, printer.original_known));
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: stdout: %s\n", name.c_str(), strerror(errno));
    printer.severity = KLM_ERROR;
  }
  return printer.severity;
}
