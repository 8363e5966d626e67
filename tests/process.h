// Running the built programs as processes: argument 0 chosen by the test,
// standard output and standard error captured separately, the exit status,
// and a temporary folder for the files of a run. Header-only, because every
// test_*.cpp is its own executable.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

struct ProcessResult {
  bool started = false;  // false: the program could not be started at all
  bool exited = false;   // false: killed by a signal or by the time limit
  int status = -1;       // exit status when exited
  int signal = 0;        // the signal that ended it otherwise
  std::string out;       // standard output
  std::string err;       // standard error
};

// Path of one of the built programs.
inline std::string program_path(const char* name) {
  std::string path = KELM_BIN_DIR;
  path += '/';
  path += name;
  return path;
}

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelm-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

namespace process_detail {

inline std::string slurp_fd(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, size_t(got));
  }
  return text;
}

inline int capture_file() {
  char name[] = "/tmp/kelm-capture-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

}  // namespace process_detail

// Runs `path` with the argument vector `args` (args[0] is what the program
// sees as argument 0, whatever `path` is), in the folder `cwd` when given,
// with standard input from /dev/null. A run that takes longer than
// `time_limit_s` is killed and reported as not exited, so that a hang fails
// the test instead of stalling it. With `stdout_fd` the program writes its
// standard output there instead of into `out`.
inline ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& cwd = "", int time_limit_s = 60, int stdout_fd = -1) {
  ProcessResult result;
  int out_fd = process_detail::capture_file();
  int err_fd = process_detail::capture_file();
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    result.started = true;
    int wait_status = 0;
    bool reaped = false;
    const long step_ns = 2000000;  // 2 ms
    long waited_ns = 0;
    for (;;) {
      pid_t done = waitpid(pid, &wait_status, WNOHANG);
      if (done == pid) {
        reaped = true;
        break;
      }
      if (done < 0) break;
      if (waited_ns >= long(time_limit_s) * 1000000000L) {
        kill(pid, SIGKILL);
        waitpid(pid, &wait_status, 0);  // reported as killed, not as its own end
        break;
      }
      timespec pause{0, step_ns};
      nanosleep(&pause, nullptr);
      waited_ns += step_ns;
    }
    if (!reaped) {
      result.signal = SIGKILL;
    } else if (WIFEXITED(wait_status)) {
      result.exited = true;
      result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
      result.signal = WTERMSIG(wait_status);
    }
  }
  result.out = process_detail::slurp_fd(out_fd);
  result.err = process_detail::slurp_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

// Runs one of the built programs under its own name, in `cwd`.
inline ProcessResult run_program(const char* name, const std::vector<std::string>& operands, const std::string& cwd) {
  std::vector<std::string> args{name};
  args.insert(args.end(), operands.begin(), operands.end());
  return run_process(program_path(name), args, cwd);
}
