// Kelm and UnKelm as a user meets them: banner, usage, operands, open and
// read failures and their exit status, the console lines of a run with the
// progress display and the reports, and the files they leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "kelm_version.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"

namespace {

// The banner and the notice as users and scripts see them, word for word.
const char* const NOTICE = "Copyright (C) The Kelm developers. All rights reserved.\n";

std::string banner(const std::string& program) { return program + " version " KELM_VERSION_TEXT "\n" + NOTICE; }

// The elapsed time and the speed vary from run to run; every other figure of
// a run is fixed by its input.
std::string without_times(const std::string& text) {
  static const std::regex time(" in [0-9]+:[0-9]{2}\\.[0-9]\n");
  static const std::regex speed("Speed: *[0-9]+\\.[0-9]K/s  \\([0-9]+\\.[0-9]ms/K\\)\n");
  return std::regex_replace(std::regex_replace(text, time, " in <time>\n"), speed, "Speed: <speed>\n");
}

// The figures of the " N%\r" pieces, in order.
std::vector<long> progress_figures(const std::string& text) {
  static const std::regex piece(" ([0-9]+)%\r");
  std::vector<long> figures;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), piece); it != std::sregex_iterator(); ++it)
    figures.push_back(std::stol((*it)[1]));
  return figures;
}

TEST(Programs, FewerThanTwoOperandsShowTheUsageAndSucceed) {
  struct Case {
    const char* program;
    const char* argument0;
    std::vector<std::string> operands;
    const char* name_in_usage;
  };
  const Case cases[] = {
      {"Kelm", "Kelm", {}, "Kelm"},
      {"Kelm", "A:\\TOOLS\\KELM.EXE", {"only-one"}, "KELM"},
      {"Kelm", "a.b/c.d.exe", {}, "c.d"},
      {"UnKelm", "/usr/local/bin/UnKelm", {"only-one"}, "UnKelm"},
      {"UnKelm", "/opt/kelm.d/unkelm.bin", {"only-one"}, "unkelm"},  // a dot in the folder is not the name's
      {"UnKelm", "C:unkelm.exe", {}, "unkelm"},
      // A backslash wins over a later slash.
      {"UnKelm", "tools\\sub/un.kelm", {}, "sub/un"},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " run as " + c.argument0);
    std::vector<std::string> args{c.argument0};
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    ProcessResult run = run_process(program_path(c.program), args, dir.path());
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, banner(c.program));
    EXPECT_EQ(run.out, std::string(NOTICE) + "Usage: " + c.name_in_usage + " <infile> <outfile>\n");
    EXPECT_FALSE(file_exists(dir.file("only-one")));
  }
}

TEST(Programs, OpenFailuresEndWithStatus255AndLeaveNoOutput) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("in.txt"), {'h', 'i'}));
  ASSERT_TRUE(write_file(dir.file("in.kelm"), {0x86, 0x39, 0x05}));
  struct Case {
    const char* program;
    std::vector<std::string> operands;
    const char* message;
    const char* must_not_exist;
  };
  const Case cases[] = {
      {"Kelm", {"missing.txt", "out.kelm"}, "Error opening missing.txt for input\n", "out.kelm"},
      {"UnKelm", {"missing.kelm", "out.txt"}, "Error opening missing.kelm for input\n", "out.txt"},
      {"Kelm", {"in.txt", "no-such-folder/out.kelm"}, "Error opening no-such-folder/out.kelm for output\n",
       "no-such-folder"},
      {"UnKelm", {"in.kelm", "no-such-folder/out.txt"}, "Error opening no-such-folder/out.txt for output\n",
       "no-such-folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.operands[0] + " " + c.operands[1]);
    ProcessResult run = run_program(c.program, c.operands, dir.path());
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, banner(c.program));
    EXPECT_EQ(run.out, c.message);
    EXPECT_FALSE(file_exists(dir.file(c.must_not_exist)));
  }
}

TEST(Programs, OperandsAfterTheSecondAreIgnored) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Bytes input = make_text(3000, 4);
  ASSERT_TRUE(write_file(dir.file("in"), input));

  ProcessResult packed = run_program("Kelm", {"in", "packed", "extra", "more"}, dir.path());
  ASSERT_TRUE(packed.exited);
  EXPECT_EQ(packed.status, 0) << packed.out;
  EXPECT_EQ(packed.out.rfind("Compressing in to packed\n", 0), 0u) << packed.out;
  ProcessResult restored = run_program("UnKelm", {"packed", "out", "extra"}, dir.path());
  ASSERT_TRUE(restored.exited);
  EXPECT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(restored.out.rfind("Expanding packed to out\n", 0), 0u) << restored.out;

  EXPECT_EQ(read_file(dir.file("out")), input);
  EXPECT_FALSE(file_exists(dir.file("extra")));
  EXPECT_FALSE(file_exists(dir.file("more")));
}

// Worked runs. These inputs compress to the same bytes with the small test
// table as with the product one, so one text serves every build. The run of
// one byte value compresses to exactly 100 bytes: the expander's figures are
// then the bytes it has read so far.
TEST(Programs, ConsoleOfARunAndItsRestore) {
  struct Case {
    const char* name;
    Bytes input;
    size_t compressed_size;
    const char* kelm_out;
    const char* unkelm_out;
  };
  const Case cases[] = {
      {"one byte value, four progress figures", Bytes(130000, 'a'), 100,
       "Compressing in to in.kelm\nUsing Dynamic Markov modeling\n"
       " 0%\r 25%\r 50%\r 75%\r"
       "Reduced  99.9%  (130000 to 99) in <time>\n"  // the whole bytes: the last, padded one is not counted
       "Ratio: 1313.13:1  (0.006b/B)\n"
       "Speed: <speed>\n",
       "Expanding in.kelm to out\nUsing Dynamic Markov modeling\n"
       " 3%\r 30%\r 54%\r 77%\r"
       "Restored file in <time>\n"},
      {"random, larger when compressed", make_random(100, 6), 104,
       "Compressing in to in.kelm\nUsing Dynamic Markov modeling\n"
       " 1%\r"
       "Reduced  -3.0%  (100 to 103) in <time>\n"
       "Ratio:  0.97:1  (8.240b/B)\n"
       "Speed: <speed>\n",
       "Expanding in.kelm to out\nUsing Dynamic Markov modeling\n"
       " 1%\r"
       "Restored file in <time>\n"},
      {"empty: the sizes show as 1, nothing written shows no progress", {}, 2,
       "Compressing in to in.kelm\nUsing Dynamic Markov modeling\n"
       " 1%\r"
       "Reduced   0.0%  (1 to 1) in <time>\n"
       "Ratio:  1.00:1  (8.000b/B)\n"
       "Speed: <speed>\n",
       "Expanding in.kelm to out\nUsing Dynamic Markov modeling\n"
       "Restored file in <time>\n"},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(dir.file("in"), c.input));
    ProcessResult packed = run_program("Kelm", {"in", "in.kelm"}, dir.path());
    ASSERT_TRUE(packed.exited) << "signal " << packed.signal;
    EXPECT_EQ(packed.status, 0);
    EXPECT_EQ(packed.err, banner("Kelm"));
    EXPECT_EQ(without_times(packed.out), c.kelm_out);
    Bytes compressed = read_file(dir.file("in.kelm"));
    EXPECT_EQ(compressed.size(), c.compressed_size);
    EXPECT_EQ(compressed, harness_compress(c.input).output);

    ProcessResult restored = run_program("UnKelm", {"in.kelm", "out"}, dir.path());
    ASSERT_TRUE(restored.exited) << "signal " << restored.signal;
    EXPECT_EQ(restored.status, 0);
    EXPECT_EQ(restored.err, banner("UnKelm"));
    EXPECT_EQ(without_times(restored.out), c.unkelm_out);
    EXPECT_EQ(read_file(dir.file("out")), c.input);

    // The expander's figures: one per 32768 bytes written, growing, never
    // past 100, and, as none of these inputs gets costlier towards its end,
    // never behind the share of the output already written.
    std::vector<long> figures = progress_figures(restored.out);
    ASSERT_EQ(figures.size(), (c.input.size() + 32767) / 32768);
    for (size_t i = 0; i < figures.size(); i++) {
      EXPECT_LE(figures[i], 100) << "figure " << i;
      EXPECT_GE(figures[i], long(100 * 32768 * i / c.input.size())) << "figure " << i;
      if (i > 0) {
        EXPECT_GT(figures[i], figures[i - 1]) << "figure " << i;
      }
    }
  }
}

// An input that is no regular file has no size to take a share of: the
// progress counts the bytes read so far, and the report gives the bytes
// that went through the run, as it does for an output that is a device.
// The input is the run of one byte value above, whose compressed file of
// 100 bytes makes the expander's counts small.
TEST(Programs, PipesFifosAndDevicesGetTheBytesReadAndWritten) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Bytes input(130000, 'a');
  const Bytes packed = harness_compress(input).output;
  ASSERT_TRUE(write_file(dir.file("in"), input));
  ASSERT_TRUE(write_file(dir.file("in.kelm"), packed));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  const std::string kelm = program_path("Kelm"), unkelm = program_path("UnKelm");
  const char* const kelm_report =
      "Reduced  99.9%  (130000 to 99) in <time>\n"
      "Ratio: 1313.13:1  (0.006b/B)\n"
      "Speed: <speed>\n";
  const std::string kelm_bytes = std::string(" 0 bytes\r 32768 bytes\r 65536 bytes\r 98304 bytes\r") + kelm_report;
  const std::string kelm_percent = std::string(" 0%\r 25%\r 50%\r 75%\r") + kelm_report;
  const char* const restored = "Restored file in <time>\n";
  struct Case {
    const char* what;
    std::string command;
    std::string console;   // after the "Using" line
    const char* output;    // the file that must hold the result, or null
    const Bytes* result;
  };
  const Case cases[] = {
      {"Kelm from a pipe", "cat in | exec " + kelm + " /dev/stdin got",
       "Compressing /dev/stdin to got\nUsing Dynamic Markov modeling\n" + kelm_bytes, "got", &packed},
      {"UnKelm from a pipe", "cat in.kelm | exec " + unkelm + " /dev/stdin got",
       std::string("Expanding /dev/stdin to got\nUsing Dynamic Markov modeling\n") +
           " 3 bytes\r 30 bytes\r 54 bytes\r 77 bytes\r" + restored,
       "got", &input},
      {"Kelm from a FIFO", "cat in > fifo & exec " + kelm + " fifo got",
       "Compressing fifo to got\nUsing Dynamic Markov modeling\n" + kelm_bytes, "got", &packed},
      {"UnKelm from a FIFO", "cat in.kelm > fifo & exec " + unkelm + " fifo got",
       std::string("Expanding fifo to got\nUsing Dynamic Markov modeling\n") +
           " 3 bytes\r 30 bytes\r 54 bytes\r 77 bytes\r" + restored,
       "got", &input},
      {"Kelm into /dev/null", "exec " + kelm + " in /dev/null",
       "Compressing in to /dev/null\nUsing Dynamic Markov modeling\n" + kelm_percent, nullptr, nullptr},
      {"UnKelm into /dev/null", "exec " + unkelm + " in.kelm /dev/null",
       std::string("Expanding in.kelm to /dev/null\nUsing Dynamic Markov modeling\n") +
           " 3%\r 30%\r 54%\r 77%\r" + restored,
       nullptr, nullptr},
      {"Kelm from a pipe into /dev/null", "cat in | exec " + kelm + " /dev/stdin /dev/null",
       "Compressing /dev/stdin to /dev/null\nUsing Dynamic Markov modeling\n" + kelm_bytes, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(dir.file("got").c_str());
    ProcessResult run = run_process("/bin/sh", {"sh", "-c", c.command}, dir.path());
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(without_times(run.out), c.console);
    if (c.output != nullptr) {
      EXPECT_EQ(read_file(dir.file(c.output)), *c.result);
    }
  }
}

TEST(Programs, EmptyCompressedFileRestoresAnEmptyFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("empty.kelm"), {}));
  ProcessResult run = run_program("UnKelm", {"empty.kelm", "out"}, dir.path());
  ASSERT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 0);
  static const std::regex shape(
      "Expanding empty\\.kelm to out\nUsing Dynamic Markov modeling\nRestored file in [0-9]+:[0-5][0-9]\\.[0-9]\n");
  EXPECT_TRUE(std::regex_match(run.out, shape)) << run.out;
  ASSERT_TRUE(file_exists(dir.file("out")));
  EXPECT_TRUE(read_file(dir.file("out")).empty());
}

// /proc/self/mem opens, but nothing is mapped at its offset 0, so the first
// read fails: a real read error on any Linux system.
TEST(Programs, AReadErrorEndsEitherProgramWithStatus255) {
  if (access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc/self/mem";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const struct {
    const char* program;
    const char* head;
  } cases[] = {
      {"Kelm", "Compressing /proc/self/mem to out\nUsing Dynamic Markov modeling\n"},
      {"UnKelm", "Expanding /proc/self/mem to out\nUsing Dynamic Markov modeling\n"},
  };
  const std::string error = "Error reading /proc/self/mem\n";
  static const std::regex only_progress("(?: [0-9]+%\r)*");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessResult run = run_program(c.program, {"/proc/self/mem", "out"}, dir.path());
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, banner(c.program));
    EXPECT_FALSE(file_exists(dir.file("out"))) << "a run that failed leaves no output";
    std::string head = c.head;
    ASSERT_GE(run.out.size(), head.size() + error.size()) << run.out;
    EXPECT_EQ(run.out.substr(0, head.size()), head);
    EXPECT_EQ(run.out.substr(run.out.size() - error.size()), error);
    std::string between = run.out.substr(head.size(), run.out.size() - head.size() - error.size());
    EXPECT_TRUE(std::regex_match(between, only_progress)) << "between the head and the error: " << between;
  }
}

// The output is never wider than a regular input: a new file takes the
// input's permission bits (less the umask), a file that was there loses the
// bits the input lacks, also when it is replaced for its other links, and
// none takes the setuid or setgid bit of a program. An input that is no
// regular file gives the bits a new file always gets.
TEST(Programs, AnOutputIsNeverWiderThanItsInput) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Bytes text = make_text(2000, 8);
  ASSERT_TRUE(write_file(dir.file("text"), text));
  ASSERT_TRUE(write_file(dir.file("packed"), harness_compress(text).output));
  mode_t saved_mask = umask(022);
  struct Case {
    const char* what;
    const char* program;
    const char* input;
    mode_t input_mode;
    int existing_mode;  // -1: no output there yet
    bool other_link;    // the existing output has a second name
    mode_t want;
  };
  const Case cases[] = {
      {"a private file", "Kelm", "text", 0600, -1, false, 0600},
      {"a private file restored", "UnKelm", "packed", 0600, -1, false, 0600},
      {"group-readable", "Kelm", "text", 0640, -1, false, 0640},
      {"the umask still holds", "UnKelm", "packed", 0666, -1, false, 0644},
      {"read-only", "Kelm", "text", 0400, -1, false, 0400},
      {"no execute bits from an executable input", "Kelm", "text", 0755, -1, false, 0755},
      {"no setuid nor setgid bit from a program", "Kelm", "text", 06755, -1, false, 0755},
      {"nor restored", "UnKelm", "packed", 06755, -1, false, 0755},
      {"an existing wider output narrowed", "Kelm", "text", 0600, 0666, false, 0600},
      {"an existing narrower output stays narrow", "UnKelm", "packed", 0644, 0600, false, 0600},
      {"a replaced output with another link", "Kelm", "text", 0600, 0644, true, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(dir.file("out").c_str());
    unlink(dir.file("out-link").c_str());
    ASSERT_EQ(chmod(dir.file(c.input).c_str(), c.input_mode), 0);
    if (c.existing_mode >= 0) {
      ASSERT_TRUE(write_file(dir.file("out"), {1, 2, 3}));
      ASSERT_EQ(chmod(dir.file("out").c_str(), mode_t(c.existing_mode)), 0);
      if (c.other_link) {
        ASSERT_EQ(link(dir.file("out").c_str(), dir.file("out-link").c_str()), 0);
      }
    }
    ProcessResult run = run_program(c.program, {c.input, "out"}, dir.path());
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 0) << run.out;
    struct stat info;
    ASSERT_EQ(stat(dir.file("out").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.want) << std::oct << (info.st_mode & 07777);
  }
  ASSERT_EQ(chmod(dir.file("text").c_str(), 0600), 0);
  // From a pipe, as before: the bits of any new file.
  int in = open(dir.file("text").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  unlink(dir.file("out").c_str());
  ChildSetup setup;
  setup.cwd = dir.path();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], text.data(), text.size()), ssize_t(text.size()));
  close(ends[1]);
  close(in);
  setup.stdin_fd = ends[0];
  ProcessResult piped = run_process(program_path("Kelm"), {"Kelm", "/dev/stdin", "out"}, setup);
  close(ends[0]);
  EXPECT_EQ(piped.status, 0) << piped.out;
  struct stat info;
  ASSERT_EQ(stat(dir.file("out").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  umask(saved_mask);
}

}  // namespace
