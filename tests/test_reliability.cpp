// Failures that would lose data or crash: an output that is the input, an
// input that is no file, memory running out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "stream/sizes.h"
#include "tests/process.h"
#include "tests/support/harness.h"

namespace {

struct Program {
  const char* name;
  bool compressed_input;
};

const Program PROGRAMS[] = {{"Kelm", false}, {"UnKelm", true}};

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

// Standard output redirected into the output file would mix the report into
// the data; a device such as /dev/null may be both.
TEST(SameFile, StandardOutputAsTheOutputFileIsRefused) {
  for (const Program& program : PROGRAMS) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ProgramCase run_case = prepare_run(program, dir);
    Bytes input = read_file(dir.file("in"));
    SCOPED_TRACE(program.name);
    std::string into_output = "exec " + program_path(program.name) + " in out > out";
    ProcessResult refused = run_process("/bin/sh", {"sh", "-c", into_output}, dir.path());
    ASSERT_TRUE(refused.exited);
    EXPECT_EQ(refused.status, 255);
    // The refusal itself is the only console text that reached the file.
    Bytes out = read_file(dir.file("out"));
    EXPECT_NE(std::string(out.begin(), out.end()).find("Output and standard output are the same file\n"),
              std::string::npos);
    EXPECT_NE(out.size(), run_case.expected.size());
    EXPECT_EQ(read_file(dir.file("in")), input);
    std::string into_null = "exec " + program_path(program.name) + " in /dev/null > /dev/null";
    ProcessResult discarded = run_process("/bin/sh", {"sh", "-c", into_null}, dir.path());
    ASSERT_TRUE(discarded.exited);
    EXPECT_EQ(discarded.status, 0);
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define KELM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELM_UNDER_ASAN 1
#endif
#endif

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
// through a signal or a hang.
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
    }
  }
#endif
}

}  // namespace
