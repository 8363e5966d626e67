// Running the built programs as processes: argument 0 chosen by the test,
// standard output and standard error captured separately, the exit status
// or the signal that ended it, what the child sets up before the program
// starts, and a temporary folder for the files of a run. Header-only,
// because every test_*.cpp is its own executable.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// Under the address sanitizer, which keeps some signals and address-space
// limits for itself, the tests that need them are left out.
#if defined(__SANITIZE_ADDRESS__)
#define KELM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELM_UNDER_ASAN 1
#endif
#endif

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
  int fd = mkostemp(name, O_CLOEXEC);  // the program gets it only as 1 or 2
  if (fd >= 0) unlink(name);
  return fd;
}

}  // namespace process_detail

// What the child sets up before it becomes the program. Whatever the test
// itself was started with, every signal starts at its default action and
// unblocked, except those in `ignored`, and a signal that dumps core leaves
// no core file.
struct ChildSetup {
  std::string cwd;                  // the folder it runs in ("": the test's)
  int stdin_fd = -1;                // standard input; -1: /dev/null
  int stdout_fd = -1;               // standard output; -1: captured into the result's `out`
  long long file_size_limit = -1;   // RLIMIT_FSIZE in bytes; -1: unchanged
  std::vector<int> ignored;         // signals ignored when the program starts, as under nohup
  bool unprivileged = false;        // as root: run as nobody, so that file permissions hold
};

// A program started and not yet waited for.
struct Child {
  pid_t pid = -1;  // -1: it could not be started
  int out_fd = -1;
  int err_fd = -1;
};

// Starts `path` with the argument vector `args` (args[0] is what the program
// sees as argument 0, whatever `path` is).
inline Child start_process(const std::string& path, const std::vector<std::string>& args, const ChildSetup& setup) {
  Child child;
  child.out_fd = process_detail::capture_file();
  child.err_fd = process_detail::capture_file();
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (child.out_fd < 0 || child.err_fd < 0) return child;
  pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    int in = setup.stdin_fd >= 0 ? setup.stdin_fd : open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) _exit(127);
    if (dup2(setup.stdout_fd >= 0 ? setup.stdout_fd : child.out_fd, 1) < 0 || dup2(child.err_fd, 2) < 0) _exit(127);
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(127);
    if (setup.file_size_limit >= 0) {
      rlimit limit{rlim_t(setup.file_size_limit), rlim_t(setup.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(127);
    for (int sig = 1; sig < NSIG; sig++) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    sigset_t unblocked;
    sigfillset(&unblocked);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    for (int sig : setup.ignored) signal(sig, SIG_IGN);
    if (setup.unprivileged && geteuid() == 0) {
      const gid_t nobody = 65534;
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(127);
    }
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  child.pid = pid;
  return child;
}

// Waits for the program and collects what it printed. A run that takes
// longer than `time_limit_s` is killed and reported as not exited, so that
// a hang fails the test instead of stalling it.
inline ProcessResult finish_process(Child& child, int time_limit_s = 60) {
  ProcessResult result;
  if (child.pid > 0) {
    result.started = true;
    int wait_status = 0;
    bool reaped = false;
    const long step_ns = 2000000;  // 2 ms
    long waited_ns = 0;
    for (;;) {
      pid_t done = waitpid(child.pid, &wait_status, WNOHANG);
      if (done == child.pid) {
        reaped = true;
        break;
      }
      if (done < 0) break;
      if (waited_ns >= long(time_limit_s) * 1000000000L) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &wait_status, 0);  // reported as killed, not as its own end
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
  if (child.out_fd >= 0) {
    result.out = process_detail::slurp_fd(child.out_fd);
    close(child.out_fd);
  }
  if (child.err_fd >= 0) {
    result.err = process_detail::slurp_fd(child.err_fd);
    close(child.err_fd);
  }
  child = Child{};
  return result;
}

inline ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                                 const ChildSetup& setup, int time_limit_s = 60) {
  Child child = start_process(path, args, setup);
  return finish_process(child, time_limit_s);
}

// The same in the folder `cwd` when given, with standard input from
// /dev/null; with `stdout_fd` the program writes its standard output there
// instead of into `out`.
inline ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& cwd = "", int time_limit_s = 60, int stdout_fd = -1) {
  ChildSetup setup;
  setup.cwd = cwd;
  setup.stdout_fd = stdout_fd;
  return run_process(path, args, setup, time_limit_s);
}

// Runs one of the built programs under its own name, in `cwd`.
inline ProcessResult run_program(const char* name, const std::vector<std::string>& operands, const std::string& cwd) {
  std::vector<std::string> args{name};
  args.insert(args.end(), operands.begin(), operands.end());
  return run_process(program_path(name), args, cwd);
}

// klm under the name `argument0`, in `cwd`, reading `stdin_fd` (-1:
// /dev/null), with a file size limit (-1: none).
inline ProcessResult run_klm(const std::string& argument0, const std::vector<std::string>& operands,
                             const std::string& cwd, int stdin_fd = -1, long long file_size_limit = -1) {
  std::vector<std::string> args{argument0};
  args.insert(args.end(), operands.begin(), operands.end());
  ChildSetup setup;
  setup.cwd = cwd;
  setup.stdin_fd = stdin_fd;
  setup.file_size_limit = file_size_limit;
  return run_process(program_path("klm"), args, setup);
}

// The names in a folder that no run should leave: the temporary names of
// outputs, which start with a dot.
inline std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name[0] == '.') found.push_back(name);
  }
  closedir(dir);
  return found;
}
