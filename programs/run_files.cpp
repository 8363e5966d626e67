#include "programs/run_files.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {

// The quota of the unified control group's cpu.max ("max" or "QUOTA PERIOD").
unsigned run_files_quota(unsigned cores) {
  FILE* groups = fopen("/proc/self/cgroup", "r");
  if (groups == nullptr) return cores;
  char line[512];
  char path[600] = "";
  while (fgets(line, sizeof line, groups) != nullptr) {
    if (strncmp(line, "0::", 3) != 0) continue;
    line[strcspn(line, "\n")] = '\0';
    snprintf(path, sizeof path, "/sys/fs/cgroup%s/cpu.max", line + 3);
  }
  fclose(groups);
  if (path[0] == '\0') return cores;
  FILE* limit = fopen(path, "r");
  if (limit == nullptr) return cores;
  char quota[32] = "";
  unsigned long long period = 0;
  int got = fscanf(limit, "%31s %llu", quota, &period);
  fclose(limit);
  if (got != 2 || period == 0 || strcmp(quota, "max") == 0) return cores;
  unsigned long long allowed = (strtoull(quota, nullptr, 10) + period - 1) / period;
  return allowed != 0 && allowed < cores ? unsigned(allowed) : cores;
}

}  // namespace

unsigned run_files_cores() {
  unsigned cores = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = unsigned(CPU_COUNT(&set));
  if (cores == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    cores = online > 0 ? unsigned(online) : 1;
  }
  return run_files_quota(cores);
}
