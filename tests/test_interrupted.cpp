// Runs that do not finish: a signal part-way, a write that fails part-way,
// an output that cannot be opened. None may leave a file under the output's
// name that could pass for a finished one, and none may remove a file the
// run did not open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "programs/console.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"

// The worst moment for a signal is inside the call that removes an
// unfinished output or gives a replacement its name: these two stand in for
// the system's calls in this test program and raise SIGTERM there when a
// test asks.
static volatile sig_atomic_t strike_in_unlink = 0;
static volatile sig_atomic_t strike_in_rename = 0;

extern "C" int unlink(const char* path) noexcept {
  if (strike_in_unlink) raise(SIGTERM);
  return unlinkat(AT_FDCWD, path, 0);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (strike_in_rename) raise(SIGTERM);
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

struct Program {
  const char* name;
  bool compressed_input;
};

const Program PROGRAMS[] = {{"Kelm", false}, {"UnKelm", true}};

// A few MB of text: long enough that a run is still going well after its
// first block of output, when the test strikes.
const Bytes& long_text() {
  static const Bytes text = [] {
    const size_t size = 3 << 20;
    std::string dickens = corpus_dir().empty() ? "" : corpus_dir() + "/../silesia/dickens";
    Bytes corpus = dickens.empty() ? Bytes{} : read_file(dickens);
    if (corpus.size() >= size) return Bytes(corpus.begin(), corpus.begin() + size);
    return make_text(size, 31);
  }();
  return text;
}

const Bytes& long_packed() {
  static const Bytes packed = harness_compress(long_text()).output;
  return packed;
}

// Writes the program's input as "in" and gives what a finished run writes.
const Bytes& prepare(const Program& program, const TempDir& dir) {
  write_file(dir.file("in"), program.compressed_input ? long_packed() : long_text());
  return program.compressed_input ? long_text() : long_packed();
}

off_t size_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Waits until the file has some bytes: the run is then under way, with its
// output created and written to. False after a minute.
bool await_output(const std::string& path) {
  for (int waited_ms = 0; waited_ms < 60000; waited_ms++) {
    if (size_of(path) > 0) return true;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// Every signal whose default action ends the program and that can be
// caught: the interruptions, and the faults, sent here from outside as a
// crash would raise them. The address sanitizer keeps the faults it reports
// for itself.
std::vector<int> ending_signals() {
  std::vector<int> signals{SIGINT, SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,  SIGUSR2,  SIGALRM,
                           SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR, SIGRTMIN, SIGRTMAX,
                           SIGABRT, SIGILL, SIGTRAP, SIGSYS};
#ifndef KELM_UNDER_ASAN
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE}) signals.push_back(fault);
#endif
  return signals;
}

TEST(Interrupted, ASignalPartWayRemovesTheOutputAndEndsTheProgramWithIt) {
  for (const Program& program : PROGRAMS) {
    for (int sig : ending_signals()) {
      SCOPED_TRACE(std::string(program.name) + " and " + strsignal(sig));
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      prepare(program, dir);
      ChildSetup setup;
      setup.cwd = dir.path();
      Child child = start_process(program_path(program.name), {program.name, "in", "out"}, setup);
      ASSERT_GT(child.pid, 0);
      bool under_way = await_output(dir.file("out"));
      kill(child.pid, sig);
      ProcessResult run = finish_process(child);
      ASSERT_TRUE(under_way) << "no output after a minute";
      ASSERT_FALSE(run.exited) << "the run finished before the signal came, status " << run.status << ": "
                               << run.out;
      EXPECT_EQ(run.signal, sig);
      EXPECT_FALSE(file_exists(dir.file("out")));
      EXPECT_TRUE(file_exists(dir.file("in")));
    }
  }
}

// The names in the folder besides the given ones: what a run left there.
std::vector<std::string> other_names(const TempDir& dir, const std::vector<std::string>& known) {
  std::vector<std::string> others;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(), error)) {
    std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
  }
  return others;
}

// An output with other links is not written in place, where the other names
// would show the partial stream and keep it after an interruption: the run
// writes a new file that takes the output's name when it is finished. An
// interrupted run leaves every name on the file as it was; a finished one
// leaves the other names there, and the output's name, through a symbolic
// link too, on the result, with the mode the file had.
TEST(Interrupted, AnOutputWithOtherLinksTakesTheResultOnlyWhenFinished) {
  const struct {
    const char* what;
    const char* operand;  // "target" or a symbolic link to it
    bool interrupted;
  } cases[] = {
      {"interrupted", "target", true},
      {"finished", "target", false},
      {"interrupted, through a symbolic link", "link", true},
      {"finished, through a symbolic link", "link", false},
  };
  const std::vector<std::string> known{"in", "target", "keep", "link"};
  const Bytes old = make_text(500, 34);
  for (const Program& program : PROGRAMS) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program.name) + ", " + c.what);
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      // A finished run needs no long input.
      const Bytes text = make_text(100000, 35), packed = harness_compress(text).output;
      if (!c.interrupted) {
        ASSERT_TRUE(write_file(dir.file("in"), program.compressed_input ? packed : text));
      }
      const Bytes& expected =
          c.interrupted ? prepare(program, dir) : program.compressed_input ? text : packed;
      ASSERT_TRUE(write_file(dir.file("target"), old));
      ASSERT_EQ(chmod(dir.file("target").c_str(), 0640), 0);
      ASSERT_EQ(link(dir.file("target").c_str(), dir.file("keep").c_str()), 0);
      ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
      ChildSetup setup;
      setup.cwd = dir.path();
      Child child = start_process(program_path(program.name), {program.name, "in", c.operand}, setup);
      ASSERT_GT(child.pid, 0);
      bool under_way = true;
      if (c.interrupted) {
        under_way = false;
        for (int waited_ms = 0; waited_ms < 60000 && !under_way; waited_ms++) {
          for (const std::string& name : other_names(dir, known)) under_way = under_way || size_of(dir.file(name)) > 0;
          timespec pause{0, 1000000};
          nanosleep(&pause, nullptr);
        }
        kill(child.pid, SIGINT);
      }
      ProcessResult run = finish_process(child, 600);
      ASSERT_TRUE(under_way) << "no new file with bytes after a minute";
      EXPECT_EQ(read_file(dir.file("keep")), old);
      EXPECT_EQ(other_names(dir, known), std::vector<std::string>{});
      struct stat link_info, target;
      ASSERT_EQ(lstat(dir.file("link").c_str(), &link_info), 0);
      EXPECT_TRUE(S_ISLNK(link_info.st_mode)) << "the symbolic link stays one";
      ASSERT_EQ(stat(dir.file("target").c_str(), &target), 0);
      EXPECT_EQ(target.st_mode & 07777, 0640u);
      if (c.interrupted) {
        ASSERT_FALSE(run.exited) << "the run finished before the signal came";
        EXPECT_EQ(run.signal, SIGINT);
        EXPECT_EQ(read_file(dir.file("target")), old);
        EXPECT_EQ(target.st_nlink, 2u);
      } else {
        ASSERT_TRUE(run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(read_file(dir.file("target")), expected);
        EXPECT_EQ(target.st_nlink, 1u);
      }
    }
  }
}

// The signal comes while the output changes hands: while a failure removes
// it, and while a finished replacement takes its name. Either the signal
// waits until the change is made, or it makes the change itself; it never
// finds the output marked done with the change not made, which would leave
// a partial file, or a replacement under its temporary name.
TEST(Interrupted, ASignalAsTheOutputChangesHandsLeavesNoUnfinishedFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string failed = dir.file("failed");
  EXPECT_EXIT(
      {
        console_prepare();
        FILE* output = console_open_output(failed.c_str(), nullptr);
        if (output == nullptr || fputs("partial", output) < 0) _exit(1);
        strike_in_unlink = 1;
        fatal_error("Error writing %s\n", failed.c_str());
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(file_exists(failed));

  const Bytes old = make_text(500, 36), finished{'d', 'o', 'n', 'e'};
  const std::string target = dir.file("target");
  ASSERT_TRUE(write_file(target, old));
  ASSERT_EQ(link(target.c_str(), dir.file("keep").c_str()), 0);
  EXPECT_EXIT(
      {
        console_prepare();
        FILE* output = console_open_output(target.c_str(), nullptr);
        if (output == nullptr || fwrite(finished.data(), 1, finished.size(), output) != finished.size()) _exit(1);
        strike_in_rename = 1;
        console_finish_output(output, target.c_str());
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(read_file(target), finished);
  EXPECT_EQ(read_file(dir.file("keep")), old);
  EXPECT_EQ(other_names(dir, {"target", "keep"}), std::vector<std::string>{});
}

// An output that is no regular file is never removed: a FIFO stays a FIFO
// when the run writing into it is interrupted. The test holds the FIFO open
// without reading, so the run stalls once the FIFO is full.
TEST(Interrupted, AnOutputThatIsNoRegularFileStays) {
  const Program& program = PROGRAMS[0];
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  prepare(program, dir);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  int held = open(dir.file("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ChildSetup setup;
  setup.cwd = dir.path();
  Child child = start_process(program_path(program.name), {program.name, "in", "fifo"}, setup);
  ASSERT_GT(child.pid, 0);
  int waiting = 0;
  for (int waited_ms = 0; waited_ms < 60000 && waiting == 0; waited_ms++) {
    if (ioctl(held, FIONREAD, &waiting) != 0) break;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  kill(child.pid, SIGINT);
  ProcessResult run = finish_process(child);
  close(held);
  ASSERT_GT(waiting, 0) << "nothing reached the FIFO";
  ASSERT_FALSE(run.exited) << "status " << run.status;
  EXPECT_EQ(run.signal, SIGINT);
  struct stat info;
  ASSERT_EQ(lstat(dir.file("fifo").c_str(), &info), 0) << "the FIFO was removed";
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A signal that was ignored when the program started (nohup, a background
// job) is no interruption: the run goes on to the end.
TEST(Interrupted, AnIgnoredSignalLetsTheRunFinish) {
  const Program& program = PROGRAMS[0];
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Bytes& expected = prepare(program, dir);
  ChildSetup setup;
  setup.cwd = dir.path();
  setup.ignored = {SIGHUP, SIGQUIT, SIGUSR1};
  Child child = start_process(program_path(program.name), {program.name, "in", "out"}, setup);
  ASSERT_GT(child.pid, 0);
  bool under_way = await_output(dir.file("out"));
  for (int sig : setup.ignored) kill(child.pid, sig);
  ProcessResult run = finish_process(child, 600);
  ASSERT_TRUE(under_way) << "no output after a minute";
  ASSERT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(dir.file("out")), expected);
}

// A file-size limit stands for a full disk on a regular file: the write
// fails part-way, the program says so and removes what it had written.
// With SIGXFSZ at its default action, the program must ignore it itself,
// or the limit kills it without a word.
TEST(Interrupted, AWriteFailurePartWayRemovesTheOutput) {
  const long long limit = 100000;
  ASSERT_GT(long_packed().size(), size_t(limit));
  for (const Program& program : PROGRAMS) {
    for (bool ignored_before : {false, true}) {
      SCOPED_TRACE(std::string(program.name) + (ignored_before ? ", SIGXFSZ ignored before" : ", SIGXFSZ default"));
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      prepare(program, dir);
      ChildSetup setup;
      setup.cwd = dir.path();
      setup.file_size_limit = limit;
      if (ignored_before) setup.ignored = {SIGXFSZ};
      ProcessResult run = run_process(program_path(program.name), {program.name, "in", "out"}, setup);
      ASSERT_TRUE(run.exited) << "signal " << run.signal;
      EXPECT_EQ(run.status, 255);
      const std::string error = "Error writing out\n";
      ASSERT_GE(run.out.size(), error.size()) << run.out;
      EXPECT_EQ(run.out.substr(run.out.size() - error.size()), error);
      EXPECT_EQ(run.out.find("Reduced"), std::string::npos) << "no report: " << run.out;
      EXPECT_EQ(run.out.find("Restored"), std::string::npos) << "no report: " << run.out;
      EXPECT_FALSE(file_exists(dir.file("out")));
    }
  }
}

// An output that cannot be opened is no output of the run: nothing is
// created, and a file that was there stays as it was, even in a folder where
// the program could remove it; a file with other links, which the run
// would replace, is refused where its replacement cannot be made. Run as an
// ordinary user, whom the permissions bind.
TEST(Interrupted, AnOutputThatCannotBeOpenedIsLeftAlone) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const Bytes text = make_text(3000, 32);
  const Bytes kept = make_text(500, 33);
  ASSERT_TRUE(write_file(dir.file("in"), text));
  ASSERT_TRUE(write_file(dir.file("in.kelm"), harness_compress(text).output));
  // A folder the program may not change, holding a file it may write that
  // has another link: the run could write it only in place.
  ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir.file("locked/linked"), kept));
  ASSERT_EQ(chmod(dir.file("locked/linked").c_str(), 0666), 0);
  ASSERT_EQ(link(dir.file("locked/linked").c_str(), dir.file("locked/other").c_str()), 0);
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0555), 0);  // whatever the umask
  // A folder the program may change, holding a file it may not write.
  ASSERT_EQ(mkdir(dir.file("open").c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.file("open").c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(write_file(dir.file("open/read-only"), kept));
  ASSERT_EQ(chmod(dir.file("open/read-only").c_str(), 0444), 0);
  const struct {
    const char* program;
    const char* input;
    const char* output;
  } cases[] = {
      {"Kelm", "in", "locked/out"},
      {"UnKelm", "in.kelm", "locked/out"},
      {"Kelm", "in", "open/read-only"},
      {"UnKelm", "in.kelm", "open/read-only"},
      {"Kelm", "in", "locked/linked"},
      {"UnKelm", "in.kelm", "locked/linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.input + " " + c.output);
    ChildSetup setup;
    setup.cwd = dir.path();
    setup.unprivileged = true;
    ProcessResult run = run_process(program_path(c.program), {c.program, c.input, c.output}, setup);
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    if (run.out.find("for input") != std::string::npos) GTEST_SKIP() << "an ordinary user cannot reach " << dir.path();
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, std::string("Error opening ") + c.output + " for output\n");
    EXPECT_FALSE(file_exists(dir.file("locked/out")));
    EXPECT_EQ(read_file(dir.file("open/read-only")), kept);
    EXPECT_EQ(read_file(dir.file("locked/linked")), kept);
    EXPECT_EQ(read_file(dir.file("locked/other")), kept);
  }
}

}  // namespace
