// Runs that do not finish: a signal part-way, a write that fails part-way,
// an output that cannot be opened. None may leave a file under the output's
// name that could pass for a finished one, and none may remove a file the
// run did not open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tests/support/harness.h"
#include "tests/support/process.h"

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

TEST(Interrupted, ASignalPartWayRemovesTheOutputAndEndsTheProgramWithIt) {
  for (const Program& program : PROGRAMS) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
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
  setup.ignored = {SIGHUP};
  Child child = start_process(program_path(program.name), {program.name, "in", "out"}, setup);
  ASSERT_GT(child.pid, 0);
  bool under_way = await_output(dir.file("out"));
  kill(child.pid, SIGHUP);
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
// the program could remove it. Run as an ordinary user, whom the
// permissions bind.
TEST(Interrupted, AnOutputThatCannotBeOpenedIsLeftAlone) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const Bytes text = make_text(3000, 32);
  const Bytes kept = make_text(500, 33);
  ASSERT_TRUE(write_file(dir.file("in"), text));
  ASSERT_TRUE(write_file(dir.file("in.kelm"), harness_compress(text).output));
  ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0555), 0);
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
  }
}

}  // namespace
