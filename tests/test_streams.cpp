// The byte and bit streams: the packing order is the compressed format, the
// progress display is what the user sees, and every I/O failure must end the
// run instead of leaving a silently damaged file behind.
#include <filesystem>
#include <random>
#include <tuple>

#include "tests/stream_fixture.h"

namespace {

Bytes bits_then_close(const std::string& path, const std::vector<int>& bits) {
  streams_reset();
  if (!bit_open_output(path.c_str())) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  for (int bit : bits) bit_put(bit);
  bit_close_output();
  return read_file(path);
}

std::string progress_of_reading(const std::string& path, Bytes* got) {
  StdoutCapture capture;
  if (byte_open_input(path.c_str())) {
    for (int c = byte_get(); c >= 0; c = byte_get()) got->push_back(uint8_t(c));
    byte_close_input();
  }
  return capture.finish();
}

// The module state an open may touch.
auto open_state() {
  return std::make_tuple(streams.byte_file, streams.bit_file, streams.byte_path, streams.bit_path, streams.bit_buffer,
                         streams.bit_count, streams.read_count, streams.write_count, streams.percent_divisor);
}

TEST_F(StreamsTest, PacksBitsLeastSignificantFirstAndPadsTheLastByteWithZeros) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<int> bits;
    Bytes file;
  };
  const Case cases[] = {
      {"no bit at all", {}, {}},
      {"1 0 1", {1, 0, 1}, {0x05}},
      {"eight ones, nothing more on close", {1, 1, 1, 1, 1, 1, 1, 1}, {0xFF}},
      {"the ninth bit starts the second byte", {0, 0, 0, 0, 0, 0, 0, 1, 1}, {0x80, 0x01}},
      {"any nonzero argument is a 1", {2, -1, 0, 255}, {0x0B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bits_then_close(dir.file("bits"), c.bits), c.file);
    EXPECT_EQ(streams.bit_file, nullptr);
    EXPECT_EQ(streams.bit_count, 0) << "no bit left behind";
  }
}

TEST_F(StreamsTest, BitGetReturnsTheBitsInOrderThenMinusOneForever) {
  struct Case {
    const char* what;
    Bytes file;
    std::vector<int> bits;
  };
  const Case cases[] = {
      {"one byte 0x05", {0x05}, {1, 0, 1, 0, 0, 0, 0, 0}},
      {"two bytes 0x01 0x80", {0x01, 0x80}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"an empty file", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    streams_reset();
    ASSERT_EQ(bit_attach_input(memory_source(c.file), "bits"), 1);
    std::vector<int> got;
    for (size_t i = 0; i < c.bits.size(); i++) got.push_back(bit_get());
    EXPECT_EQ(got, c.bits);
    EXPECT_EQ(streams.bits_past_end, 0u);
    for (uint64_t extra = 1; extra <= 40; extra++) {
      ASSERT_EQ(bit_get(), -1) << "call " << extra << " past the end";
      ASSERT_EQ(streams.bits_past_end, extra);
    }
    EXPECT_EQ(streams.read_count, c.file.size());
    bit_close_input();
    EXPECT_EQ(streams.bit_file, nullptr);
  }
}

// The coder moves several bits per call. Whatever the split, the file and
// what is read back must be those of single bits, bytes must be read no
// sooner (read_count is what the progress display shows), and each bit
// asked for past the end counts once.
TEST_F(StreamsTest, SeveralBitsAtOnceAreTheSameAsOneAtATime) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 50; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<int> bits;
    std::vector<std::pair<uint64_t, int>> chunks;
    int most = trial % 2 == 0 ? 32 : 3;  // long chunks, and short ones that share bytes
    for (int n = int(random() % 60); n > 0; n--) {
      int count = int(random() % (most + 1));
      uint64_t value = count == 0 ? 0 : random() & ((uint64_t(1) << count) - 1);
      if (random() % 4 == 0) value = count == 0 ? 0 : (uint64_t(1) << count) - 1;  // runs of ones
      chunks.push_back({value, count});
      for (int k = count - 1; k >= 0; k--) bits.push_back(int(value >> k) & 1);
    }
    int run = int(random() % 100);
    if (trial % 5 == 0) {
      for (int k = 0; k < run; k++) bits.push_back(trial % 10 == 0);
    }

    streams_reset();
    MemorySink singles;
    bit_attach_output(singles.file(), "singles");
    for (int bit : bits) bit_put(bit);
    bit_close_output();
    streams_reset();
    MemorySink batched;
    bit_attach_output(batched.file(), "batched");
    for (auto [value, count] : chunks) bits_put(value, count);
    if (trial % 5 == 0) bits_put_run(trial % 10 == 0, uint64_t(run));
    bit_close_output();
    ASSERT_EQ(batched.bytes(), singles.bytes());

    // Read back in chunks of 0 to 31 bits, on past the end.
    Bytes file = singles.bytes();
    std::vector<int> counts;
    size_t wanted = 0;
    while (wanted < 8 * file.size() + 40) {
      counts.push_back(int(random() % 32));
      wanted += size_t(counts.back());
    }
    streams_reset();
    ASSERT_EQ(bit_attach_input(memory_source(file), "batched"), 1);
    std::vector<uint32_t> values;
    std::vector<uint64_t> read_counts, past_end;
    for (int count : counts) {
      values.push_back(bits_get(count));
      read_counts.push_back(streams.read_count);
      past_end.push_back(streams.bits_past_end);
    }
    bit_close_input();

    streams_reset();
    ASSERT_EQ(bit_attach_input(memory_source(file), "singles"), 1);
    for (size_t i = 0; i < counts.size(); i++) {
      uint32_t value = 0;
      for (int k = 0; k < counts[i]; k++) value = value << 1 | uint32_t(bit_get() > 0);
      ASSERT_EQ(values[i], value) << "chunk " << i;
      ASSERT_EQ(read_counts[i], streams.read_count) << "chunk " << i;
      ASSERT_EQ(past_end[i], streams.bits_past_end) << "chunk " << i;
    }
    bit_close_input();
  }
}

TEST_F(StreamsTest, BitsComeBackInTheOrderTheyWentInFollowedByThePadding) {
  TempDir dir;
  std::mt19937 random(7);
  std::vector<int> bits(1001);
  for (int& bit : bits) bit = int(random() & 1);
  Bytes file = bits_then_close(dir.file("bits"), bits);
  ASSERT_EQ(file.size(), 126u);

  streams_reset();
  ASSERT_EQ(bit_open_input(dir.file("bits").c_str()), 1);
  std::vector<int> got;
  for (size_t i = 0; i < bits.size(); i++) got.push_back(bit_get());
  EXPECT_EQ(got, bits);
  for (int pad = 0; pad < 7; pad++) EXPECT_EQ(bit_get(), 0) << "padding bit " << pad;
  EXPECT_EQ(bit_get(), -1);
}

TEST_F(StreamsTest, OpeningForReadingSetsTheDivisorToAHundredthRoundedUpAndClearsTheCounters) {
  TempDir dir;
  const struct {
    size_t size;
    uint64_t divisor;
  } cases[] = {{0, 1}, {1, 1}, {100, 1}, {101, 2}, {100000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    std::string path = dir.file("input");
    ASSERT_TRUE(write_file(path, Bytes(c.size, 'x')));
    streams.read_count = streams.write_count = 12345;
    ASSERT_EQ(byte_open_input(path.c_str()), 1);
    EXPECT_EQ(streams.percent_divisor, c.divisor);
    EXPECT_EQ(streams.read_count, 0u);
    EXPECT_EQ(streams.write_count, 0u);
    EXPECT_EQ(byte_file_size(), int64_t(c.size));
    byte_close_input();

    streams.read_count = streams.write_count = 12345;
    ASSERT_EQ(bit_open_input(path.c_str()), 1);
    EXPECT_EQ(streams.percent_divisor, c.divisor);
    EXPECT_EQ(streams.read_count, 0u);
    EXPECT_EQ(streams.write_count, 0u);
    EXPECT_EQ(streams.bit_count, 0);
    bit_close_input();
  }
}

TEST_F(StreamsTest, ByteGetShowsThePercentageBeforeReadingEvery32768Bytes) {
  TempDir dir;
  const struct {
    size_t size;
    const char* shown;
  } cases[] = {
      {100000, " 0%\r 32%\r 65%\r 98%\r"},
      {0, " 1%\r"},             // the call that meets the end still shows
      {32768, " 0%\r 99%\r"},   // ... also when it is not the first
      {32767, " 0%\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    std::string path = dir.file("input");
    Bytes bytes = make_random(c.size, 3);
    ASSERT_TRUE(write_file(path, bytes));
    streams_reset();
    Bytes got;
    EXPECT_EQ(progress_of_reading(path, &got), c.shown);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(streams.read_count, c.size + 1);
  }
}

TEST_F(StreamsTest, BytePutShowsTheShareOfTheCompressedFileTakenSoFar) {
  Bytes compressed = make_random(1000, 4);
  MemorySink sink;
  std::string shown;
  {
    StdoutCapture capture;
    ASSERT_EQ(bit_attach_input(memory_source(compressed), "compressed"), 1);
    ASSERT_EQ(byte_attach_output(sink.file(), "restored"), 1);
    for (int i = 0; i < 16; i++) bit_get();  // the decoder's first 16 bits: 2 bytes
    byte_put('a');
    while (streams.read_count < 499) bit_get();
    for (int i = 1; i < 32768; i++) byte_put('b');
    byte_put('c');  // the 32769th byte shows again: 499 of 1000 read, rounded down
    byte_close_output();
    shown = capture.finish();
  }
  EXPECT_EQ(streams.percent_divisor, 10u);
  EXPECT_EQ(shown, " 0%\r 49%\r");
  EXPECT_EQ(streams.write_count, 32769u);
  Bytes restored = sink.bytes();
  ASSERT_EQ(restored.size(), 32769u);
  EXPECT_EQ(restored.front(), 'a');
  EXPECT_EQ(restored.back(), 'c');
}

TEST_F(StreamsTest, SizeProbesDoNotDisturbReadingOrWriting) {
  TempDir dir;
  Bytes bytes = make_random(1000, 5);
  std::string input = dir.file("input");
  ASSERT_TRUE(write_file(input, bytes));

  ASSERT_EQ(byte_open_input(input.c_str()), 1);
  Bytes got;
  int64_t size_while_reading;
  {
    StdoutCapture progress;
    for (int i = 0; i < 10; i++) got.push_back(uint8_t(byte_get()));
    size_while_reading = byte_file_size();
    got.push_back(uint8_t(byte_get()));
  }
  EXPECT_EQ(size_while_reading, 1000);
  EXPECT_EQ(got, Bytes(bytes.begin(), bytes.begin() + 11));
  byte_close_input();

  // Bit 4 of byte 1 is the 13th bit.
  ASSERT_EQ(bit_open_input(input.c_str()), 1);
  for (int i = 0; i < 12; i++) bit_get();
  EXPECT_EQ(bit_file_size(), 1000);
  EXPECT_EQ(bit_get(), (bytes[1] >> 4) & 1);
  bit_close_input();

  // A written file counts every whole byte put so far, not the pending bits.
  // (A fresh state, as in a run: the bit reader above left its byte behind.
  // byte_put below shows progress against the divisor the input's open
  // would have set.)
  streams_reset();
  streams.percent_divisor = 1;
  std::string packed = dir.file("packed");
  ASSERT_EQ(bit_open_output(packed.c_str()), 1);
  auto put_byte = [](uint8_t value) {
    for (int k = 0; k < 8; k++) bit_put((value >> k) & 1);
  };
  put_byte(bytes[0]);
  put_byte(bytes[1]);
  for (int k = 0; k < 4; k++) bit_put((bytes[2] >> k) & 1);
  EXPECT_EQ(bit_file_size(), 2);
  for (int k = 4; k < 8; k++) bit_put((bytes[2] >> k) & 1);
  put_byte(bytes[3]);
  EXPECT_EQ(bit_file_size(), 4);
  bit_close_output();
  EXPECT_EQ(read_file(packed), Bytes(bytes.begin(), bytes.begin() + 4));

  std::string plain = dir.file("plain");
  ASSERT_EQ(byte_open_output(plain.c_str()), 1);
  int64_t size_while_writing;
  {
    StdoutCapture progress;
    for (int i = 0; i < 5; i++) byte_put(bytes[size_t(i)]);
    size_while_writing = byte_file_size();
    for (int i = 5; i < 10; i++) byte_put(bytes[size_t(i)]);
  }
  EXPECT_EQ(size_while_writing, 5);
  byte_close_output();
  EXPECT_EQ(read_file(plain), Bytes(bytes.begin(), bytes.begin() + 10));
}

// A sparse file stands for a real one: 5 GiB is past both the signed and the
// unsigned 32-bit range.
TEST_F(StreamsTest, FilesBeyondFourGibibytesGetTheirTrueSizeAndPercentage) {
  TempDir dir;
  const uint64_t size = 5ull << 30;
  std::string path = dir.file("huge");
  std::error_code error;
  ASSERT_TRUE(write_file(path, {}));
  std::filesystem::resize_file(path, size, error);
  if (error) GTEST_SKIP() << "no sparse file of 5 GiB here: " << error.message();

  std::string shown_get, shown_put, report;
  ASSERT_EQ(byte_open_input(path.c_str()), 1);
  EXPECT_EQ(byte_file_size(), int64_t(size));
  EXPECT_EQ(streams.percent_divisor, 53687092u);
  streams.read_count = 4ull << 30;  // as if 4 GiB had been read
  int first;
  {
    StdoutCapture capture;
    first = byte_get();
    shown_get = capture.finish();
  }
  EXPECT_EQ(first, 0);
  byte_close_input();

  // The expander shows the share of its input consumed.
  MemorySink restored;
  ASSERT_EQ(bit_open_input(path.c_str()), 1);
  EXPECT_EQ(bit_file_size(), int64_t(size));
  EXPECT_EQ(streams.percent_divisor, 53687092u);
  streams.read_count = 4ull << 30;
  ASSERT_EQ(byte_attach_output(restored.file(), "restored"), 1);
  {
    StdoutCapture capture;
    byte_put(0);
    shown_put = capture.finish();
  }
  byte_close_output();
  bit_close_input();

  // The report reads both sizes through the probes.
  streams_reset();
  MemorySink packed;
  ASSERT_EQ(byte_open_input(path.c_str()), 1);
  ASSERT_EQ(bit_attach_output(packed.file(), "packed"), 1);
  for (int i = 0; i < 20; i++) bit_put(1);
  {
    StdoutCapture capture;
    print_report(1000);
    report = capture.finish();
  }
  bit_close_output();
  byte_close_input();

  EXPECT_EQ(shown_get, " 79%\r");
  EXPECT_EQ(shown_put, " 79%\r");
  EXPECT_EQ(report,
            "Reduced 100.0%  (5368709120 to 2) in 0:01.0\n"
            "Ratio: 2684354560.00:1  (0.000b/B)\n"
            "Speed: 5242880.0K/s  (0.0ms/K)\n");
}

TEST_F(StreamsTest, OpensThatFailReturnZeroAndChangeNothing) {
  TempDir dir;
  std::string input = dir.file("input");
  ASSERT_TRUE(write_file(input, make_random(300, 6)));
  std::string missing = dir.file("missing");
  std::string in_missing_folder = dir.file("no/such/folder");
  // Start from a run in progress, so that a change would show.
  ASSERT_EQ(byte_open_input(input.c_str()), 1);
  ASSERT_EQ(bit_open_input(input.c_str()), 1);
  {
    StdoutCapture progress;
    byte_get();
    bit_get();
  }
  auto before = open_state();

  EXPECT_EQ(byte_open_input(missing.c_str()), 0);
  EXPECT_EQ(byte_open_input(dir.path().c_str()), 0) << "a directory is no input";
  EXPECT_EQ(bit_open_input(missing.c_str()), 0);
  EXPECT_EQ(bit_open_input(dir.path().c_str()), 0) << "a directory is no input";
  EXPECT_EQ(byte_open_output(in_missing_folder.c_str()), 0);
  EXPECT_EQ(byte_open_output(dir.path().c_str()), 0);
  EXPECT_EQ(bit_open_output(in_missing_folder.c_str()), 0);
  EXPECT_EQ(bit_open_output(dir.path().c_str()), 0);
  EXPECT_TRUE(open_state() == before);
  EXPECT_FALSE(std::filesystem::exists(in_missing_folder));
}

TEST_F(StreamsTest, AReadErrorEndsTheRunInsteadOfLookingLikeTheEnd) {
  const Bytes good = {7, 8, 0x05};
  std::vector<int> got;
  Outcome bytes = run_trapped([&] {
    byte_attach_input(failing_source(&good), "broken-input");
    for (int i = 0; i < 100; i++) got.push_back(byte_get());
  });
  EXPECT_TRUE(bytes.fatal);
  EXPECT_TRUE(ends_with(bytes.out, "Error reading broken-input\n")) << bytes.out;
  EXPECT_EQ(got, (std::vector<int>{7, 8, 0x05}));
  drop_streams();

  const Bytes one = {0x05};
  got.clear();
  Outcome bits = run_trapped([&] {
    bit_attach_input(failing_source(&one), "broken-bits");
    for (int i = 0; i < 100; i++) got.push_back(bit_get());
  });
  EXPECT_TRUE(bits.fatal);
  EXPECT_EQ(bits.out, "Error reading broken-bits\n");
  EXPECT_EQ(got, (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(streams.bits_past_end, 0u) << "an error is not the end of the file";
}

TEST_F(StreamsTest, AFullDiskEndsTheRunWhetherThePutOrTheCloseMeetsIt) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* what;
    bool bits;
    void (*body)();
  };
  const Case cases[] = {
      {"byte_put", false, [] { for (int i = 0; i < (1 << 20); i++) byte_put(i); }},
      {"byte_close_output", false, [] { for (int i = 0; i < 10; i++) byte_put(i); byte_close_output(); }},
      {"bit_put", true, [] { for (int i = 0; i < (1 << 23); i++) bit_put(i & 1); }},
      {"bit_close_output", true, [] { bit_put(1); bit_put(0); bit_put(1); bit_close_output(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    streams_reset();
    streams.percent_divisor = 1;  // what opening the input sets up in a run
    int opened = c.bits ? bit_open_output("/dev/full") : byte_open_output("/dev/full");
    ASSERT_EQ(opened, 1);
    Outcome outcome = run_trapped(c.body);
    EXPECT_TRUE(outcome.fatal);
    EXPECT_TRUE(ends_with(outcome.out, "Error writing /dev/full\n")) << outcome.out;
    drop_streams();
  }
}

TEST_F(StreamsTest, ProgramsWritingToAFullDiskExitWithStatus255) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  // A short output fails only when closed, a long one already while written.
  Bytes short_input = make_text(2000, 8);
  Bytes long_input = make_random(100000, 9);
  CodecResult short_packed = harness_compress(short_input);
  CodecResult long_packed = harness_compress(make_text(200000, 10));
  ASSERT_TRUE(short_packed.ok && long_packed.ok);
  ASSERT_LT(short_packed.output.size(), 1000u);
  ASSERT_TRUE(write_file(dir.file("short"), short_input));
  ASSERT_TRUE(write_file(dir.file("long"), long_input));
  ASSERT_TRUE(write_file(dir.file("short.kelm"), short_packed.output));
  ASSERT_TRUE(write_file(dir.file("long.kelm"), long_packed.output));
  const struct {
    const char* program;
    const char* input;
  } cases[] = {{"Kelm", "short"}, {"Kelm", "long"}, {"UnKelm", "short.kelm"}, {"UnKelm", "long.kelm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.input);
    ProcessResult run = run_process(program_path(c.program), {c.program, dir.file(c.input), "/dev/full"});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(ends_with(run.out, "Error writing /dev/full\n")) << run.out;
  }
}

}  // namespace
