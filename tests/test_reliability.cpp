// Failures that would lose data or crash: an output that is the input or
// standard output, an input that is no file, memory running out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "include/kelm.h"
#include "model/limits.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"

using namespace kelm;

namespace {

struct Program {
  const char* name;
  bool compressed_input;
};

const Program PROGRAMS[] = {{"Kelm", false}, {"UnKelm", true}};

std::string banner_of(const std::string& program) {
  return program + " version " + kelm_version() + "\nCopyright (C) The Kelm developers. All rights reserved.\n";
}

// An input file for the program: text for Kelm, a compressed text for UnKelm.
Bytes program_input(const Program& program) {
  Bytes text = make_text(3000, 7);
  return program.compressed_input ? harness_compress(text).output : text;
}

TEST(SameFile, EveryNameOfTheInputIsRefusedAndTheInputSurvives) {
  for (const Program& program : PROGRAMS) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Bytes input = program_input(program);
    ASSERT_TRUE(write_file(dir.file("in"), input));
    ASSERT_EQ(link(dir.file("in").c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(symlink("in", dir.file("soft").c_str()), 0);
    for (const char* output : {"in", "./in", "hard", "soft", "../" /* below */}) {
      std::string name = output;
      if (name == "../") name = "../" + dir.path().substr(dir.path().rfind('/') + 1) + "/in";
      ProcessResult run = run_program(program.name, {"in", name}, dir.path());
      SCOPED_TRACE(std::string(program.name) + " in " + name);
      ASSERT_TRUE(run.exited);
      EXPECT_EQ(run.status, 255);
      EXPECT_NE(run.out.find("Input and output are the same file\n"), std::string::npos) << run.out;
      EXPECT_EQ(read_file(dir.file("in")), input);
    }
  }
}

TEST(SameFile, AnotherFileOfTheSameContentIsNoConflict) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Bytes input = make_text(3000, 8);
  ASSERT_TRUE(write_file(dir.file("in"), input));
  ASSERT_TRUE(write_file(dir.file("copy"), input));
  ProcessResult run = run_program("Kelm", {"in", "copy"}, dir.path());
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(dir.file("copy")), harness_compress(input).output);
}

TEST(UnreadableInput, ADirectoryIsNoInputAndNoOutputIsCreated) {
  for (const Program& program : PROGRAMS) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    ProcessResult run = run_program(program.name, {"folder", "out"}, dir.path());
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.out.find("Error opening folder for input\n"), std::string::npos) << run.out;
    EXPECT_FALSE(file_exists(dir.file("out")));
  }
}

// The operands and the expected output of a successful run of the program.
struct ProgramCase {
  std::string operands;
  Bytes expected;
};

ProgramCase prepare_run(const Program& program, const TempDir& dir) {
  Bytes text = make_text(200000, 10);
  Bytes packed = harness_compress(text).output;
  write_file(dir.file("in"), program.compressed_input ? packed : text);
  return {"in out", program.compressed_input ? text : packed};
}

// Whatever the console is, a program finishes its output file and only
// that: a console that goes away mid-run (a closed pipe) makes console writes
// fail rather than cut the file short, and closed standard descriptors must
// not be taken by the files, or the console text would go into them.
TEST(Console, ProgramsFinishTheirOutputWhateverTheConsoleIs) {
  struct Console {
    const char* what;
    ProcessResult (*run)(const Program& program, const TempDir& dir);
  };
  const Console consoles[] = {
      {"a pipe nobody reads",
       [](const Program& program, const TempDir& dir) {
         int pipe_fds[2];
         if (pipe(pipe_fds) != 0) return ProcessResult{};
         close(pipe_fds[0]);  // the first console write fails
         ProcessResult run = run_process(program_path(program.name), {program.name, "in", "out"}, dir.path(), 60,
                                         pipe_fds[1]);
         close(pipe_fds[1]);
         return run;
       }},
      {"standard input and output closed",
       [](const Program& program, const TempDir& dir) {
         std::string command = "exec " + program_path(program.name) + " in out <&- >&-";
         return run_process("/bin/sh", {"sh", "-c", command}, dir.path());
       }},
  };
  for (const Console& console : consoles) {
    for (const Program& program : PROGRAMS) {
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      ProgramCase run_case = prepare_run(program, dir);
      ProcessResult run = console.run(program, dir);
      SCOPED_TRACE(std::string(program.name) + " with " + console.what);
      ASSERT_TRUE(run.started);
      ASSERT_TRUE(run.exited) << "signal " << run.signal;
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(read_file(dir.file("out")), run_case.expected);
    }
  }
}

// What standard output is, for a run of the table below.
enum StandardOutput { PIPE, FIFO, SOCKET, OUTPUT_FILE, APPENDED_INPUT, DEV_NULL };

// Opens what the case's standard output is on: `writer` for the program,
// `reader` (or -1) for what reached it.
bool open_standard_output(StandardOutput kind, const TempDir& dir, int* writer, int* reader) {
  *reader = -1;
  int ends[2];
  switch (kind) {
    case PIPE:
      if (pipe2(ends, O_CLOEXEC) != 0) return false;
      *reader = ends[0];
      *writer = ends[1];
      return true;
    case SOCKET:
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
      *reader = ends[0];
      *writer = ends[1];
      return true;
    case FIFO:
      // Read and write at once, so that neither side waits for the other.
      if (mkfifo(dir.file("fifo").c_str(), 0644) != 0) return false;
      *writer = open(dir.file("fifo").c_str(), O_RDWR | O_CLOEXEC);
      *reader = *writer >= 0 ? fcntl(*writer, F_DUPFD_CLOEXEC, 0) : -1;
      return *writer >= 0;
    case OUTPUT_FILE:
      *writer = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      return *writer >= 0;
    case APPENDED_INPUT:
      *writer = open(dir.file("in").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      return *writer >= 0;
    case DEV_NULL:
      *writer = open("/dev/null", O_WRONLY | O_CLOEXEC);
      return *writer >= 0;
  }
  return false;
}

// What a pipe, FIFO or socket holds now, without waiting.
std::string waiting_in(int reader) {
  std::string text;
  if (reader < 0) return text;
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
  return text;
}

// Standard output that is the output would mix the console text into the
// data, and standard output that is the input would append it to the input
// as it is read. Both are refused before the output is opened, with the
// message on standard error, since standard output is the very file; a
// device such as /dev/null may be both.
TEST(SameFile, StandardOutputThatIsTheOutputOrTheInputIsRefused) {
  const char* const output_conflict = "Output and standard output are the same file\n";
  const char* const input_conflict = "Input and standard output are the same file\n";
  struct Case {
    const char* what;
    StandardOutput stdout_kind;
    const char* output;
    const char* refusal;  // null: the run goes ahead
  };
  const Case cases[] = {
      {"a pipe as /dev/stdout", PIPE, "/dev/stdout", output_conflict},
      {"a pipe as /dev/fd/1", PIPE, "/dev/fd/1", output_conflict},
      {"a pipe as /proc/self/fd/1", PIPE, "/proc/self/fd/1", output_conflict},
      {"a FIFO by its name", FIFO, "fifo", output_conflict},
      {"a socket as /dev/stdout", SOCKET, "/dev/stdout", output_conflict},
      {"the output file", OUTPUT_FILE, "out", output_conflict},
      {"the output file as /dev/stdout", OUTPUT_FILE, "/dev/stdout", output_conflict},
      {"the input, appended to", APPENDED_INPUT, "out", input_conflict},
      {"/dev/null, the output a file", DEV_NULL, "out", nullptr},
      {"/dev/null as /dev/stdout", DEV_NULL, "/dev/stdout", nullptr},
      {"/dev/null as itself", DEV_NULL, "/dev/null", nullptr},
  };
  for (const Program& program : PROGRAMS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program.name) + ", standard output " + c.what);
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      ProgramCase run_case = prepare_run(program, dir);
      Bytes input = read_file(dir.file("in"));
      int writer = -1, reader = -1;
      ASSERT_TRUE(open_standard_output(c.stdout_kind, dir, &writer, &reader)) << strerror(errno);
      ChildSetup setup;
      setup.cwd = dir.path();
      setup.stdout_fd = writer;
      ProcessResult run = run_process(program_path(program.name), {program.name, "in", c.output}, setup);
      close(writer);
      std::string reached = waiting_in(reader);
      if (reader >= 0) close(reader);
      ASSERT_TRUE(run.exited) << "signal " << run.signal;
      EXPECT_EQ(read_file(dir.file("in")), input) << "the input must stay as it was";
      if (c.refusal == nullptr) {
        EXPECT_EQ(run.status, 0) << run.err;
        if (std::string(c.output) == "out") {
          EXPECT_EQ(read_file(dir.file("out")), run_case.expected);
        }
        continue;
      }
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.err, banner_of(program.name) + c.refusal);
      EXPECT_EQ(reached, "") << "nothing goes to a standard output that is a run's file";
      if (c.stdout_kind == OUTPUT_FILE) {
        EXPECT_TRUE(read_file(dir.file("out")).empty());
      } else {
        EXPECT_FALSE(file_exists(dir.file("out"))) << "refused before the output is opened";
      }
    }
  }
}

// The standard streams as a shell sets them up against the run's files.
// Every refusal is decided before any text: the banner or a message on a
// stream that is the input would grow the input, and on the output would
// end up in it. The message goes to the stream that is neither, or nowhere.
TEST(SameFile, NoTextReachesAStandardStreamThatIsAFileOfTheRun) {
  enum After { UNCHANGED, EMPTY, ABSENT, RESULT };
  struct Case {
    const char* command;  // after the program; "in" is its input
    int status;
    std::string out, err;  // what reached the streams the test captures
    After input, output;   // "in" and "out" after the run
  };
  for (const Program& program : PROGRAMS) {
    const std::string banner = banner_of(program.name);
    const Case cases[] = {
        {"in in >> in", 255, "", banner + "Input and standard output are the same file\n", UNCHANGED, ABSENT},
        {"in /dev/stdout >> in", 255, "", banner + "Input and standard output are the same file\n", UNCHANGED, ABSENT},
        // The shell empties the input before the program starts.
        {"in /dev/stdout > in", 255, "", banner + "Input and standard output are the same file\n", EMPTY, ABSENT},
        {"missing out > out", 255, "", banner + "Output and standard output are the same file\n", UNCHANGED, EMPTY},
        {"in out 2>> in", 255, "Input and standard error are the same file\n", "", UNCHANGED, ABSENT},
        {"in in 2>> in", 255, "Input and standard error are the same file\n", "", UNCHANGED, ABSENT},
        {"in out 2> out", 255, "Output and standard error are the same file\n", "", UNCHANGED, EMPTY},
        {"missing out 2> out", 255, "Output and standard error are the same file\n", "", UNCHANGED, EMPTY},
        {"in in >> in 2>&1", 255, "", "", UNCHANGED, ABSENT},
        {"in out > out 2>> in", 255, "", "", UNCHANGED, EMPTY},
        // Neither stream is a file of the run.
        {"in out 2>> log", 0, "", "", UNCHANGED, RESULT},
        {"in in", 255, "Input and output are the same file\n", banner, UNCHANGED, ABSENT},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program.name) + " " + c.command);
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      ProgramCase run_case = prepare_run(program, dir);
      Bytes input = read_file(dir.file("in"));
      std::string command = "exec " + program_path(program.name) + " " + c.command;
      ProcessResult run = run_process("/bin/sh", {"sh", "-c", command}, dir.path());
      ASSERT_TRUE(run.exited) << "signal " << run.signal;
      EXPECT_EQ(run.status, c.status) << run.out << run.err;
      if (c.status == 0) {
        EXPECT_EQ(read_file(dir.file("log")), Bytes(banner.begin(), banner.end()));
      } else {
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
      }
      EXPECT_EQ(read_file(dir.file("in")), c.input == EMPTY ? Bytes{} : input);
      if (c.output == ABSENT) {
        EXPECT_FALSE(file_exists(dir.file("out")));
      } else {
        ASSERT_TRUE(file_exists(dir.file("out")));
        EXPECT_EQ(read_file(dir.file("out")), c.output == EMPTY ? Bytes{} : run_case.expected);
      }
    }
  }
}

// The command that runs a program under an address-space limit.
[[maybe_unused]] std::string limited(const Program& program, int limit_kb, const std::string& operands) {
  return "ulimit -v " + std::to_string(limit_kb) + " && exec " + program_path(program.name) + " " + operands;
}

// The smallest limit, to the megabyte, under which the program handles an
// empty input: what the loader, the libraries and the static tables need.
[[maybe_unused]] int baseline_kb(const Program& program, const TempDir& dir) {
  for (int limit_kb = 2048; limit_kb <= 262144; limit_kb += 1024) {
    ProcessResult run = run_process("/bin/sh", {"sh", "-c", limited(program, limit_kb, "empty empty.out")}, dir.path());
    if (run.exited && run.status == 0) return limit_kb;
  }
  return -1;
}

// Just above what a program needs to start, both programs must end through
// one of the model's own messages when the model outgrows the limit, not
// through a signal or a hang, and leave no partial output.
TEST(MemoryExhausted, BothProgramsEndWithAMessage) {
#ifdef KELM_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer needs far more address space than the limit allows";
#else
  if (CONTEXT_CAPACITY < 131072) GTEST_SKIP() << "a small table never outgrows the limit";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("empty"), {}));
  // Random bytes make the most contexts and symbols per byte.
  Bytes input = make_random(1 << 20, 9);
  ASSERT_TRUE(write_file(dir.file("in"), input));
  CodecResult packed = harness_compress(input);
  ASSERT_TRUE(packed.ok);
  ASSERT_TRUE(write_file(dir.file("in.k"), packed.output));
  const char* const messages[] = {"Could not allocate memory!\n", "No memory for Q\n", "No memory for history.\n",
                                  "Failure allocating memory!\n"};
  for (const Program& program : PROGRAMS) {
    int baseline = baseline_kb(program, dir);
    ASSERT_GT(baseline, 0) << program.name << " does not start under any limit tried";
    for (int extra_kb : {2048, 6144}) {
      std::string command = limited(program, baseline + extra_kb, program.compressed_input ? "in.k out" : "in out");
      ProcessResult run = run_process("/bin/sh", {"sh", "-c", command}, dir.path());
      SCOPED_TRACE(std::string(program.name) + " with " + std::to_string(extra_kb) + " KB above its baseline");
      ASSERT_TRUE(run.exited) << "signal " << run.signal;
      ASSERT_EQ(run.status, 255) << run.out << run.err;
      bool known = false;
      for (const char* message : messages) known = known || run.out.find(message) != std::string::npos;
      EXPECT_TRUE(known) << run.out;
      EXPECT_FALSE(file_exists(dir.file("out")));
    }
  }
#endif
}

}  // namespace
