// klm: compresses and restores files the way people expect of a compressor
// on the command line, writing framed files (a Kelm stream and a trailer).
// Files may be coded several at once, each on its own run object and
// thread; messages and outputs keep the order of the operands.
#include <dirent.h>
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

// Several jobs at once: workers take the next job as they come free, the
// largest files first, so that a large file left for last does not run on
// alone while the other threads wait; the main thread prints each job once
// it and those before it are done. As many workers as the system lets it
// start, down to one; false, with nothing done, when not even one starts.
bool run_in_parallel(std::vector<KlmJob>* jobs, const KlmSettings& settings, int threads, Printer* printer) {
  std::vector<size_t> order(jobs->size());
  std::vector<off_t> sizes(jobs->size(), 0);
  for (size_t i = 0; i < jobs->size(); i++) {
    order[i] = i;
    struct stat info;
    if (stat((*jobs)[i].operand.c_str(), &info) == 0) sizes[i] = info.st_size;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  std::atomic<size_t> next{0};
  std::vector<char> done(jobs->size(), 0);
  std::mutex lock;
  std::condition_variable finished;
  auto work = [&](int t) {
    unfinished_block_outside_signals();
    kelm_run* run = kelm_run_create();
    for (size_t taken = next++; taken < jobs->size(); taken = next++) {
      size_t i = order[taken];
      if (run != nullptr) {
        klm_job_run(&(*jobs)[i], settings, run, t);
      } else {
        (*jobs)[i].severity = KLM_ERROR;
        (*jobs)[i].messages = settings.name + ": out of memory\n";
      }
      std::lock_guard<std::mutex> hold(lock);
      done[i] = 1;
      finished.notify_all();
    }
    kelm_run_free(run);
  };
  std::vector<std::thread> workers;
  workers.reserve(size_t(threads));
  for (int t = 0; t < threads; t++) {
    // A thread that cannot be made (a process limit, no room for its stack)
    // leaves the jobs to those that could.
    try {
      workers.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (workers.empty()) return false;
  for (size_t i = 0; i < jobs->size(); i++) {
    std::unique_lock<std::mutex> hold(lock);
    finished.wait(hold, [&] { return done[i] != 0; });
    hold.unlock();
    printer->print((*jobs)[i]);
  }
  for (std::thread& worker : workers) worker.join();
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

// One thread for anything that goes through one stream (standard input or
// output, a listing), else what -T asks, within the slots and the jobs.
int thread_count(const KlmOptions& options, const std::vector<KlmJob>& jobs) {
  int threads = options.threads;
  if (threads == 0) threads = int(std::thread::hardware_concurrency());
  bool one_stream = options.to_stdout || options.mode == KLM_LIST ||
                    std::any_of(jobs.begin(), jobs.end(), [](const KlmJob& j) { return j.operand == "-"; });
  if (threads < 1 || one_stream) threads = 1;
  return std::min({threads, KLM_MAX_THREADS, int(jobs.size() == 0 ? 1 : jobs.size())});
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

KlmSettings settings_for(const KlmOptions& options, const std::string& name, int threads) {
  KlmSettings settings;
  settings.data_on_stdout = data_on_stdout(options);
  settings.options = &options;
  settings.name = name;
  settings.progress = options.verbosity > 0 && threads == 1 && options.mode != KLM_LIST &&
                      (options.progress == KLM_PROGRESS_ON ||
                       (options.progress == KLM_PROGRESS_AUTO && isatty(STDERR_FILENO)));
  mode_t mask = umask(0);
  umask(mask);
  settings.umask_bits = mask;
  return settings;
}

// The jobs one after the other on one run object; false when there is no
// memory for it.
bool run_in_turn(std::vector<KlmJob>* jobs, const KlmSettings& settings, Printer* printer) {
  kelm_run* run = kelm_run_create();
  if (run == nullptr) return false;
  for (KlmJob& job : *jobs) {
    klm_job_run(&job, settings, run, 0);
    printer->print(job);
  }
  kelm_run_free(run);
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
  int threads = thread_count(options, jobs);
  KlmSettings settings = settings_for(options, name, threads);
  if (options.mode == KLM_LIST) write_text(stdout, klm_list_header());
  bool in_parallel = threads > 1 && run_in_parallel(&jobs, settings, threads, &printer);
  if (!in_parallel && !run_in_turn(&jobs, settings, &printer)) {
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
