// Both programs as a user meets them: banner, usage, operands, open
// failures and their exit status, the console lines of a run with the
// progress display and the reports, and the files they leave.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "programs/console.h"
#include "tests/process.h"
#include "tests/support/harness.h"

namespace {

std::string banner(const std::string& program) {
  return program + " version 0.20.0 Beta\n" + KELM_NOTICE + "\n";
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

TEST(Programs, NoticeIsOneLine) {
  std::string notice = KELM_NOTICE;
  EXPECT_FALSE(notice.empty());
  EXPECT_EQ(notice.find('\n'), std::string::npos);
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
    EXPECT_EQ(run.out, std::string(KELM_NOTICE) + "\nUsage: " + c.name_in_usage + " <infile> <outfile>\n");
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

// The compressor's progress: one piece per 32768 calls for a byte, the call
// that finds the end included, counting from the first.
std::string compressor_progress(size_t size) {
  uint64_t divisor = (size + 99) / 100;
  if (divisor == 0) divisor = 1;
  std::string pieces;
  for (size_t n = 0; n <= size; n += 32768) pieces += format(" %ld%%\r", long((n + 1) / divisor));
  return pieces;
}

// The three report lines. The times vary from run to run; the sizes, the
// reduction and the ratio do not. The output size is read before the last
// partial byte is written, so it is the file's size or one less.
void expect_report(const std::string& report, size_t in_size, size_t file_size) {
  static const std::regex shape(
      "Reduced( *-?[0-9]+\\.[0-9])%  \\(([0-9]+) to ([0-9]+)\\) in ([0-9]+):([0-5][0-9]\\.[0-9])\n"
      "Ratio: *[0-9]+\\.[0-9]{2}:1  \\([0-9]+\\.[0-9]{3}b/B\\)\n"
      "Speed: *[0-9]+\\.[0-9]K/s  \\([0-9]+\\.[0-9]ms/K\\)\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(report, match, shape)) << report;
  long in = long(in_size == 0 ? 1 : in_size);
  long out = std::stol(match[3]);
  EXPECT_EQ(std::stol(match[2]), in);
  long whole = long(file_size);
  EXPECT_TRUE(out == whole || out == whole - 1 || (whole <= 1 && out == 1)) << out << " for a file of " << whole;
  std::string reduction =
      format("Reduced %5.1f%%  (%ld to %ld) in ", 100.0 - 100.0 * double(out) / double(in), in, out);
  EXPECT_EQ(report.substr(0, reduction.size()), reduction);
  std::string ratio = format("\nRatio: %5.2f:1  (%.3fb/B)\n", double(in) / double(out), 8.0 * double(out) / double(in));
  EXPECT_NE(report.find(ratio), std::string::npos) << report;
  EXPECT_EQ(match[1].str().find('-') != std::string::npos, out > in);
}

TEST(Programs, ConsoleOfARunAndItsRestore) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"text, four progress steps", make_text(100000, 5)},
      {"random, larger when compressed", make_random(2000, 6)},
      {"empty", {}},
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
    Bytes compressed = read_file(dir.file("in.kelm"));
    EXPECT_EQ(compressed, harness_compress(c.input).output);

    std::string head =
        "Compressing in to in.kelm\nUsing Dynamic Markov modeling\n" + compressor_progress(c.input.size());
    ASSERT_EQ(packed.out.substr(0, head.size()), head) << packed.out;
    expect_report(packed.out.substr(head.size()), c.input.size(), compressed.size());

    ProcessResult restored = run_program("UnKelm", {"in.kelm", "out"}, dir.path());
    ASSERT_TRUE(restored.exited) << "signal " << restored.signal;
    EXPECT_EQ(restored.status, 0);
    EXPECT_EQ(restored.err, banner("UnKelm"));
    EXPECT_EQ(read_file(dir.file("out")), c.input);
    // The expander's progress shows how much of the compressed file has
    // been read, once per 32768 bytes written.
    static const std::regex shape(
        "Expanding in\\.kelm to out\nUsing Dynamic Markov modeling\n((?: [0-9]+%\r)*)Restored file in "
        "[0-9]+:[0-5][0-9]\\.[0-9]\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(restored.out, match, shape)) << restored.out;
    std::string progress = match[1];
    std::vector<long> percents;
    for (size_t at = 0; at < progress.size(); at = progress.find('\r', at) + 1)
      percents.push_back(std::stol(progress.substr(at)));
    EXPECT_EQ(percents.size(), (c.input.size() + 32767) / 32768);
    for (size_t i = 0; i < percents.size(); i++) {
      EXPECT_LE(percents[i], 100);
      if (i > 0) {
        EXPECT_GE(percents[i], percents[i - 1]);
      }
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

}  // namespace
