// The programs' console and files against a hostile setting: a standard
// error that is the data, threads that cannot be made, reads and writes that
// a signal interrupts, names that would forge lines, and operands that name
// one of the program's own descriptors.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <sys/user.h>
#endif

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "programs/names.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"

namespace {

const std::string KLM = program_path("klm");

// A shell command in `cwd`, "$0" being klm: the redirections of a user.
ProcessResult shell(const std::string& command, const std::string& cwd) {
  return run_process("/bin/sh", {"sh", "-c", command, KLM}, cwd);
}

Bytes file_bytes(const std::string& path) { return file_exists(path) ? read_file(path) : Bytes{}; }

// Standard error that is the data klm writes: nothing goes into the data, and
// the refusal comes before anything is written. A device or a standard
// output that carries no data may be standard error too.
TEST(KlmHostileConsole, StandardErrorThatIsTheDataIsRefused) {
  struct Case {
    const char* command;
    int status;
    const char* data;     // the file that must hold no console text
    bool data_is_klm;     // it then holds a whole .klm file of s, else nothing
    const char* stdout_has;
  };
  const Case cases[] = {
      {"exec \"$0\" -cv s > o.klm 2>&1", 1, "o.klm", false, ""},
      {"exec \"$0\" -c --progress s > o.klm 2>&1", 1, "o.klm", false, ""},
      {"exec \"$0\" -c s x.klm > o.klm 2>&1", 1, "o.klm", false, ""},  // a warning
      {"exec \"$0\" -dcv s.klm > o 2>&1", 1, "o", false, ""},
      {"exec \"$0\" -v < s > o.klm 2>&1", 1, "o.klm", false, ""},
      {"{ \"$0\" -v -c s 2>&1; echo $? > status; } | cat > o.klm; exit $(cat status)", 1, "o.klm", false, ""},
      {"cat fifo > o.klm & \"$0\" -v -o fifo s 2> fifo; status=$?; wait; exit $status", 1, "o.klm", false,
       "klm: fifo: output and standard error are the same file\n"},
      {"exec \"$0\" -fv s 2> s.klm", 1, "s.klm", false, "klm: s.klm: output and standard error are the same file\n"},
      {"exec \"$0\" -cv s > /dev/null 2>&1", 0, "s.klm", true, ""},
      {"exec \"$0\" -fv s > log 2>&1", 0, "s.klm", true, ""},
  };
  Bytes s = make_text(20000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("s"), s));
    ASSERT_TRUE(write_file(dir.file("x.klm"), s));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(run_process(KLM, {"klm", "-k", "s"}, dir.path()).status, 0);
    Bytes framed = read_file(dir.file("s.klm"));
    if (!c.data_is_klm) {
      ASSERT_EQ(unlink(dir.file("s.klm").c_str()), 0);
    }
    if (std::string(c.data) == "o") {
      ASSERT_TRUE(write_file(dir.file("s.klm"), framed));
    }

    ProcessResult run = shell(c.command, dir.path());
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.stdout_has);
    EXPECT_EQ(file_bytes(dir.file(c.data)), c.data_is_klm ? framed : Bytes{});
  }
}

// A worker that cannot be made leaves its jobs to those that could, down to
// the main thread alone: every file is done, with nothing to say.
TEST(KlmHostileConsole, ThreadsThatCannotBeMadeLeaveTheJobsToFewer) {
  for (const char* allowed : {"0", "1"}) {
    SCOPED_TRACE(std::string("threads allowed: ") + allowed);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<std::string> args{"klm", "-T", "4"};
    std::vector<Bytes> inputs;
    for (int i = 0; i < 6; i++) {
      inputs.push_back(make_text(4000 + 1000 * size_t(i), uint32_t(10 + i)));
      std::string name = "f" + std::to_string(i);
      ASSERT_TRUE(write_file(dir.file(name), inputs.back()));
      args.push_back(name);
    }
    setenv("LD_PRELOAD", KELM_THREAD_LIMIT_SHIM, 1);
    setenv("KELM_TEST_THREADS_ALLOWED", allowed, 1);
    // The address sanitizer's runtime need not come first to run.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    ProcessResult run = run_process(KLM, args, dir.path());
    unsetenv("LD_PRELOAD");
    unsetenv("KELM_TEST_THREADS_ALLOWED");
    unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (int i = 0; i < 6; i++) {
      std::string name = "f" + std::to_string(i);
      ProcessResult back = run_process(KLM, {"klm", "-dc", name + ".klm"}, dir.path());
      EXPECT_EQ(back.status, 0) << name;
      EXPECT_EQ(Bytes(back.out.begin(), back.out.end()), inputs[size_t(i)]) << name;
    }
  }
}

#if defined(__x86_64__)
// The folder an open descriptor of `pid` leads into.
bool descriptor_in(pid_t pid, unsigned long long fd, const std::string& folder) {
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 && std::string(target, size_t(length)).rfind(folder + "/", 0) == 0;
}

// Runs a program traced, as a signal handler would interrupt it: the first
// read or write on a file of `folder`, and every second one after, fails
// with EINTR before anything is read or written. `injected` counts them;
// false when the system does not let the test trace its child.
bool run_interrupted(const std::vector<std::string>& args, const std::string& folder, ProcessResult* result,
                     int* injected) {
  int out = process_detail::capture_file(), err = process_detail::capture_file();
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::string path = program_path(args[0].c_str());
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0) _exit(127);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    raise(SIGSTOP);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(out);
    close(err);
    return false;
  }
  *injected = 0;
  int calls = 0, deliver = 0;
  bool inside = false, failing = false;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(deliver))) != 0) break;
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    int stop = WSTOPSIG(status);
    if (stop == (SIGTRAP | 0x80)) {
      user_regs_struct regs;
      ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      inside = !inside;
      if (inside && (regs.orig_rax == SYS_read || regs.orig_rax == SYS_write) && descriptor_in(pid, regs.rdi, folder) &&
          calls++ % 2 == 0) {
        regs.orig_rax = ~0ULL;  // no such call: the kernel skips it
        ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        failing = true;
      } else if (!inside && failing) {
        regs.rax = static_cast<unsigned long long>(-EINTR);
        ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        failing = false;
        ++*injected;
      }
    } else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      deliver = stop;
    }
  }
  result->started = true;
  result->exited = WIFEXITED(status);
  result->status = result->exited ? WEXITSTATUS(status) : -1;
  result->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result->out = process_detail::slurp_fd(out);
  result->err = process_detail::slurp_fd(err);
  close(out);
  close(err);
  return true;
}

// Interrupted reads and writes are made again: the same bytes as a run that
// nothing interrupted, and a status of success.
TEST(KlmHostileConsole, ReadsAndWritesThatASignalInterruptsAreRetried) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Bytes text = make_text(200000, 7);
  ASSERT_TRUE(write_file(dir.file("a"), text));
  ASSERT_EQ(run_program("Kelm", {"a", "a.kelm"}, dir.path()).status, 0);
  Bytes kelm = read_file(dir.file("a.kelm"));
  struct Case {
    std::vector<std::string> args;
    const char* output;
    const Bytes* expected;
  };
  const Case cases[] = {
      {{"Kelm", "a", "b.kelm"}, "b.kelm", &kelm},
      {{"UnKelm", "a.kelm", "b"}, "b", &text},
      {{"klm", "-d", "--no-check", "-S", ".kelm", "-o", "c", "a.kelm"}, "c", &text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProcessResult run;
    int injected = 0;
    if (!run_interrupted(c.args, dir.path(), &run, &injected)) GTEST_SKIP() << "the child cannot be traced";
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_GT(injected, 2);
    EXPECT_EQ(file_bytes(dir.file(c.output)), *c.expected);
  }
}
#endif

// Every name klm prints, in its messages and in the rows of -l, with the
// bytes that could forge a line or steer a terminal escaped; ordinary names
// as they are.
TEST(KlmHostileConsole, NamesArePrintedWithUnprintableBytesEscaped) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"plain name-1.txt", "plain name-1.txt"},
      {"caf\xc3\xa9 \xe5\x90\x8d \xf0\x9f\x93\x84", "caf\xc3\xa9 \xe5\x90\x8d \xf0\x9f\x93\x84"},
      {"x\nklm: y: forged", "x\\nklm: y: forged"},
      {"t\tb\\s\r", "t\\tb\\\\s\\r"},
      {"\x1b[31mred\x7f", "\\033[31mred\\177"},
      {"\xff\xc3(\xe2\x82", "\\377\\303(\\342\\202"},           // not UTF-8, and cut short
      {"\xc2\x9b" "1m\xc0\xaf\xed\xa0\x80", "\\302\\2331m\\300\\257\\355\\240\\200"},  // C1, overlong, surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(names_shown(c.name), c.shown);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file(c.name), make_text(500, 4)));
    ProcessResult made = run_process(KLM, {"klm", "-v", c.name, c.name + ".klm", c.name + "-missing"}, dir.path());
    EXPECT_EQ(made.status, 1);
    size_t first_end = made.err.find('\n') + 1;
    std::string first = made.err.substr(0, first_end);
    EXPECT_EQ(first.rfind("klm: " + c.shown + ": ", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.rfind(" -> ")), " -> " + c.shown + ".klm\n");
    EXPECT_EQ(made.err.substr(first_end), "klm: " + c.shown + ".klm: already has .klm suffix -- unchanged\n" +
                                              "klm: " + c.shown + "-missing: No such file or directory\n");
    ProcessResult listed = run_process(KLM, {"klm", "-l", c.name + ".klm"}, dir.path());
    EXPECT_EQ(listed.status, 0);
    size_t row = listed.out.find('\n') + 1;
    EXPECT_EQ(listed.out.substr(listed.out.size() - c.shown.size() - 5), c.shown + ".klm\n");
    EXPECT_EQ(listed.out.find('\n', row), listed.out.size() - 1) << "one row:\n" << listed.out;
  }
}

// An operand that names one of klm's descriptors (/dev/stdin, /dev/fd/0,
// /proc/self/fd/0, or a link that leads to one) is not a file beside which
// an output belongs, even when the descriptor holds a regular file; -c reads
// it, and a link to a regular file is that file.
TEST(KlmHostileConsole, ADescriptorsNameIsNotCodedBesideItself) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Bytes f = make_text(3000, 5);
  ASSERT_TRUE(write_file(dir.file("f"), f));
  ASSERT_EQ(symlink("/proc/self/fd/0", dir.file("fd0").c_str()), 0);
  ASSERT_EQ(symlink("/dev/stdin", dir.file("stdin").c_str()), 0);
  ASSERT_EQ(symlink("f", dir.file("plain").c_str()), 0);
  bool dev_stdin_klm_was_there = file_exists("/dev/stdin.klm");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* beside;  // the output that must not be made
  };
  const Case cases[] = {
      {{"klm", "fd0"}, 2, "fd0.klm"},
      {{"klm", "-f", "stdin"}, 2, "stdin.klm"},
      {{"klm", "/dev/fd/0"}, 2, "/dev/fd/0.klm"},
      {{"klm", "/dev/stdin"}, 2, "/dev/stdin.klm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    int input = open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(input, 0);
    ChildSetup setup;
    setup.cwd = dir.path();
    setup.stdin_fd = input;
    ProcessResult run = run_process(KLM, c.args, setup);
    close(input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "klm: " + c.args.back() + ": not a regular file -- ignored\n");
    std::string beside = c.beside[0] == '/' ? c.beside : dir.file(c.beside);
    EXPECT_FALSE(file_exists(beside)) << beside;
    if (beside == "/dev/stdin.klm" && !dev_stdin_klm_was_there) unlink(beside.c_str());
  }

  int input = open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(input, 0);
  ChildSetup setup;
  setup.cwd = dir.path();
  setup.stdin_fd = input;
  ProcessResult piped = run_process(KLM, {"klm", "-c", "fd0"}, setup);
  close(input);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(harness_expand(Bytes(piped.out.begin(), piped.out.end())).output, f);

  ProcessResult linked = run_process(KLM, {"klm", "plain"}, dir.path());
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(file_exists(dir.file("plain.klm")));
}

}  // namespace
