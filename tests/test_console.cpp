// The console texts Kelm and UnKelm share, and their progress display. The report and the usage line are
// what users and scripts read, so the figures are checked as printed, with
// every expected line worked out from its format.
#include <unistd.h>

#include <cstring>

#include "include/kelm.h"
#include "tests/support/stream_fixture.h"

namespace {

std::string printed(void (*print)(FILE*, const void*), const void* arguments) {
  char* data = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&data, &size);
  if (memory == nullptr) return "<no memory stream>";
  print(memory, arguments);
  fclose(memory);
  std::string text(data, size);
  free(data);
  return text;
}

struct ReportFigures {
  int32_t ms;
  int64_t in_size, out_size;
};

std::string report_text(const ReportFigures& figures) {
  return printed(
      [](FILE* out, const void* arguments) {
        auto* f = static_cast<const ReportFigures*>(arguments);
        print_report_to(out, f->ms, f->in_size, f->out_size);
      },
      &figures);
}

std::string restore_text(int32_t ms) {
  return printed([](FILE* out, const void* arguments) { print_restore_time_to(out, *static_cast<const int32_t*>(arguments)); },
                 &ms);
}

TEST(Console, UsageNameIsCutOutOfArgumentZeroInPlace) {
  const struct {
    const char* argument;
    const char* name;
    size_t starts_at;
  } cases[] = {
      {"A:\\TOOLS\\KELM.EXE", "KELM", 9},
      {"a.b/c.d.exe", "c.d", 4},
      {"kelm", "kelm", 0},
      {"C:kelm.exe", "kelm", 2},                 // a colon only when there is no slash of either kind
      {"bin\\tools/kelm.exe", "tools/kelm", 4},  // the backslash wins over a later slash
      {"kelm.d/unkelm", "unkelm", 7},            // a dot in the folder is not the name's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    std::vector<char> argument(c.argument, c.argument + strlen(c.argument) + 1);
    char* name = names_usage(argument.data());
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(size_t(name - argument.data()), c.starts_at) << "the name must lie inside argument 0";
  }
}

TEST(Console, ElapsedMillisecondsBorrowAndTruncateTowardZero) {
  const struct {
    timeval start, end;
    int32_t ms;
  } cases[] = {
      {{0, 0}, {0, 0}, 0},
      {{10, 0}, {12, 0}, 2000},
      {{10, 900000}, {12, 100000}, 1200},  // microseconds borrow from the seconds
      {{100, 999999}, {101, 0}, 1},        // -999999 / 1000 is -999, not -1000
      {{5, 0}, {5, 999}, 0},
      {{1000, 0}, {1075, 500000}, 75500},
      // 30 days: the 32-bit figure wraps (2592000000 - 2^32) instead of overflowing.
      {{0, 0}, {2592000, 0}, -1702967296},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elapsed_ms(c.start, c.end), c.ms)
        << c.start.tv_sec << "." << c.start.tv_usec << " to " << c.end.tv_sec << "." << c.end.tv_usec;
  }
}

TEST(Console, ReportPrintsSizesRatioAndSpeedFromItsFormats) {
  const struct {
    const char* what;
    ReportFigures figures;
    const char* text;
  } cases[] = {
      {"0 ms counts as 1 ms for the speed",
       {0, 1000, 500},
       "Reduced  50.0%  (1000 to 500) in 0:00.0\n"
       "Ratio:  2.00:1  (4.000b/B)\n"
       "Speed: 976.6K/s  (1.0ms/K)\n"},
      {"a minute and 15.5 seconds",
       {75500, 1048576, 262144},
       "Reduced  75.0%  (1048576 to 262144) in 1:15.5\n"
       "Ratio:  4.00:1  (2.000b/B)\n"
       "Speed: 13.6K/s  (73.7ms/K)\n"},
      {"output larger than the input",
       {260, 100, 150},
       "Reduced -50.0%  (100 to 150) in 0:00.3\n"
       "Ratio:  0.67:1  (12.000b/B)\n"
       "Speed:  0.4K/s  (2662.4ms/K)\n"},
      {"zero sizes are shown and used as 1",
       {1000, 0, 0},
       "Reduced   0.0%  (1 to 1) in 0:01.0\n"
       "Ratio:  1.00:1  (8.000b/B)\n"
       "Speed:  0.0K/s  (1024000.0ms/K)\n"},
      {"sizes beyond 32 bits",
       {60000, 3221225472, 1073741824},
       "Reduced  66.7%  (3221225472 to 1073741824) in 1:00.0\n"
       "Ratio:  3.00:1  (2.667b/B)\n"
       "Speed: 52428.8K/s  (0.0ms/K)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(report_text(c.figures), c.text);
  }
}

TEST(Console, RestoreTimeIsMinutesAndTenthsOfSeconds) {
  const struct {
    int32_t ms;
    const char* text;
  } cases[] = {
      {0, "Restored file in 0:00.0\n"},
      {75500, "Restored file in 1:15.5\n"},
      {59999, "Restored file in 0:60.0\n"},  // the seconds are rounded by the format, the minutes are not
      {600000, "Restored file in 10:00.0\n"},
      {3723400, "Restored file in 62:03.4\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_text(c.ms), c.text) << c.ms << " ms";
}

// The progress share is of a hundredth of the input's size, rounded up, so
// that it never passes 100; an input of no known size divides by 1.
TEST(Console, PercentDivisorIsAHundredthOfTheSizeRoundedUpAndNeverZero) {
  const struct {
    int64_t size;
    uint64_t divisor;
  } cases[] = {{0, 1}, {1, 1}, {100, 1}, {101, 2}, {100000, 1000}, {5ll << 30, 53687092}};
  for (const auto& c : cases) EXPECT_EQ(progress_percent_divisor(c.size), c.divisor) << "size " << c.size;
}

TEST(Console, ProgressIsTheShareOfAKnownSizeOrTheBytesReadAndACarriageReturn) {
  const struct {
    int64_t size;  // -1: not known
    uint64_t ahead;
    unsigned long long count;
    const char* text;
  } cases[] = {
      {100000, 1, 1, " 0%\r"},
      {100000, 1, 98305, " 98%\r"},
      {0, 1, 1, " 1%\r"},  // an empty input: the call that meets its end
      {1000, 0, 999, " 99%\r"},
      {5ll << 30, 1, (4ull << 30) + 1, " 79%\r"},  // counts and divisors past 32 bits
      // No size: the bytes read so far, not counting the compressor's byte
      // about to be read.
      {-1, 1, 1, " 0 bytes\r"},
      {-1, 1, 32769, " 32768 bytes\r"},
      {-1, 0, 1234567, " 1234567 bytes\r"},
      {-1, 1, (5ull << 30) + 1, " 5368709120 bytes\r"},
      // A file that has more than its size said: no share past 100.
      {100000, 1, 100001, " 100%\r"},
      {100000, 1, 131073, " 131072 bytes\r"},
      {0, 1, 32769, " 32768 bytes\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " of size " + std::to_string(c.size));
    Progress progress = progress_for_console(c.size, c.ahead);
    StdoutCapture capture;
    progress_show_console(&progress, c.count);
    EXPECT_EQ(capture.finish(), c.text);
  }
}

// A failed read or write names the program's file, as the run itself
// cannot know it; every other failure is the run's own cause.
TEST(Console, FailureTextNamesTheFileThatFailedOrGivesTheCause) {
  const struct {
    int status;
    const char* cause;
    const char* text;
  } cases[] = {
      {KELM_READ_FAILED, "Error reading", "Error reading in.txt\n"},
      {KELM_WRITE_FAILED, "Error writing", "Error writing out.kelm\n"},
      {KELM_OUTPUT_LIMIT, "Output limit reached", "Error writing out.kelm\n"},
      {KELM_DAMAGED_INPUT, "Damaged input file", "Damaged input file\n"},
      {KELM_OUT_OF_MEMORY, "No memory for history.", "No memory for history.\n"},
      {KELM_INPUT_TOO_LARGE, "Input too large", "Input too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kelm_status_message(c.status));
    char text[128];
    console_failure_text(text, sizeof text, c.status, c.cause, "in.txt", "out.kelm");
    EXPECT_STREQ(text, c.text);
  }
}

// The message goes to standard output, flushed before the exit; the child
// points standard output at the standard error the death test reads.
TEST(Console, FatalErrorPrintsOnStandardOutputAndExitsWithStatus255) {
  EXPECT_EXIT(
      {
        if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) abort();
        fatal_error("Error opening %s for input\n", "some file");
      },
      ::testing::ExitedWithCode(255), "^Error opening some file for input\n$");
}

}  // namespace
