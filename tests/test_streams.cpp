// The byte and bit streams of a run and the files the programs give them:
// the packing order is the compressed format, the progress reports are what
// the user sees, and every failure of a callback must end the run with its
// status instead of leaving a silently damaged file behind.
#include <fcntl.h>

#include <filesystem>
#include <random>

#include "include/kelm.h"
#include "tests/support/stream_fixture.h"

namespace {

// Puts the bits one at a time and ends the stream; what the sink got.
Bytes bits_then_finish(const std::vector<int>& bits) {
  StreamState* s = &run->streams;
  MemorySink sink;
  streams_start(s, nullptr, nullptr, MemorySink::write, &sink);
  for (int bit : bits) bit_put(s, bit);
  EXPECT_EQ(bits_written(s), bits.size());
  bits_finish(s);
  EXPECT_EQ(s->bit_count, 0) << "no bit left behind";
  EXPECT_EQ(s->out_used, 0u) << "nothing left waiting";
  return sink.bytes;
}

std::vector<int> bits_of(const Bytes& bytes) {
  std::vector<int> bits;
  for (uint8_t byte : bytes)
    for (int k = 0; k < 8; k++) bits.push_back((byte >> k) & 1);
  return bits;
}

// The text Kelm and UnKelm show for these progress counts.
std::string display_of(const std::vector<uint64_t>& counts, uint64_t divisor) {
  Progress progress{divisor, 1};
  StdoutCapture capture;
  for (uint64_t count : counts) progress_show_console(&progress, count);
  return capture.finish();
}

// The lowest free descriptor: an open that leaks one moves it.
int lowest_free_descriptor() {
  int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0) close(fd);
  return fd;
}

TEST_F(StreamsTest, PacksBitsLeastSignificantFirstAndPadsTheLastByteWithZeros) {
  struct Case {
    const char* what;
    std::vector<int> bits;
    Bytes file;
  };
  const Case cases[] = {
      {"no bit at all", {}, {}},
      {"1 0 1", {1, 0, 1}, {0x05}},
      {"eight ones, nothing more on finishing", {1, 1, 1, 1, 1, 1, 1, 1}, {0xFF}},
      {"the ninth bit starts the second byte", {0, 0, 0, 0, 0, 0, 0, 1, 1}, {0x80, 0x01}},
      {"any nonzero argument is a 1", {2, -1, 0, 255}, {0x0B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bits_then_finish(c.bits), c.file);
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
      {"an empty stream", {}, {}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (chunk == 0 ? ", delivered at once" : ", a byte per read"));
      MemorySource source{c.file, chunk};
      start(&source, nullptr);
      std::vector<int> got;
      for (size_t i = 0; i < c.bits.size(); i++) got.push_back(bit_get(s));
      EXPECT_EQ(got, c.bits);
      EXPECT_EQ(s->bits_past_end, 0u);
      for (uint64_t extra = 1; extra <= 40; extra++) {
        ASSERT_EQ(bit_get(s), -1) << "call " << extra << " past the end";
        ASSERT_EQ(s->bits_past_end, extra);
      }
      EXPECT_EQ(s->read_count, c.file.size());
      EXPECT_EQ(s->bytes_taken, c.file.size());
      EXPECT_EQ(source.calls_after_finish, 0) << "an input that ended is not asked again";
    }
  }
}

// The coder moves several bits per call. Whatever the split, the stream and
// what is read back must be those of single bits, bytes must be read no
// sooner (read_count is what the progress report gives), and each bit asked
// for past the end counts once. The reads come in pieces of 1 to 3 bytes in
// some trials, so that a refill also meets the end of a piece.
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
    int tail = int(random() % 100);
    if (trial % 5 == 0) {
      for (int k = 0; k < tail; k++) bits.push_back(trial % 10 == 0);
    }

    Bytes singles = bits_then_finish(bits);
    MemorySink batched;
    start(nullptr, &batched);
    for (auto [value, count] : chunks) bits_put(s, value, count);
    if (trial % 5 == 0) bits_put_run(s, trial % 10 == 0, uint64_t(tail));
    bits_finish(s);
    ASSERT_EQ(batched.bytes, singles);

    // Read back in chunks of 0 to 31 bits, on past the end.
    std::vector<int> counts;
    size_t wanted = 0;
    while (wanted < 8 * singles.size() + 40) {
      counts.push_back(int(random() % 32));
      wanted += size_t(counts.back());
    }
    size_t piece = trial % 3 == 0 ? 0 : 1 + random() % 3;
    MemorySource batched_source{singles, piece};
    start(&batched_source, nullptr);
    std::vector<uint32_t> values;
    std::vector<uint64_t> read_counts, past_end;
    for (int count : counts) {
      values.push_back(bits_get(s, count));
      read_counts.push_back(s->read_count);
      past_end.push_back(s->bits_past_end);
    }

    MemorySource single_source{singles};
    start(&single_source, nullptr);
    for (size_t i = 0; i < counts.size(); i++) {
      uint32_t value = 0;
      for (int k = 0; k < counts[i]; k++) value = value << 1 | uint32_t(bit_get(s) > 0);
      ASSERT_EQ(values[i], value) << "chunk " << i;
      ASSERT_EQ(read_counts[i], s->read_count) << "chunk " << i;
      ASSERT_EQ(past_end[i], s->bits_past_end) << "chunk " << i;
    }
  }
}

TEST_F(StreamsTest, BitsComeBackInTheOrderTheyWentInFollowedByThePadding) {
  std::mt19937 random(7);
  std::vector<int> bits(1001);
  for (int& bit : bits) bit = int(random() & 1);
  Bytes file = bits_then_finish(bits);
  ASSERT_EQ(file.size(), 126u);

  MemorySource source{file};
  start(&source, nullptr);
  std::vector<int> got;
  for (size_t i = 0; i < bits.size(); i++) got.push_back(bit_get(s));
  EXPECT_EQ(got, bits);
  for (int pad = 0; pad < 7; pad++) EXPECT_EQ(bit_get(s), 0) << "padding bit " << pad;
  EXPECT_EQ(bit_get(s), -1);
}

// The streams hold 64 KiB each way; a run is far longer, and the callbacks
// deliver and take it in pieces that fit nowhere in particular.
TEST_F(StreamsTest, LongStreamsPassTheBuffersWholeAndInOrder) {
  const Bytes data = make_random(3 * STREAM_BUFFER + 5, 12);

  MemorySink plain;
  start(nullptr, &plain);
  for (uint8_t byte : data) byte_put(s, byte);
  streams_drain(s);
  EXPECT_EQ(plain.bytes, data);
  EXPECT_LE(plain.largest_write, STREAM_BUFFER);
  EXPECT_EQ(s->bytes_given, data.size());

  // Bits put least significant first make the bytes themselves.
  MemorySink packed;
  start(nullptr, &packed);
  for (uint8_t byte : data)
    for (int k = 0; k < 8; k++) bit_put(s, (byte >> k) & 1);
  bits_finish(s);
  EXPECT_EQ(packed.bytes, data);
  EXPECT_LE(packed.largest_write, STREAM_BUFFER);

  for (size_t piece : {size_t(0), size_t(1000), size_t(STREAM_BUFFER - 1)}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    MemorySource source{data, piece};
    start(&source, nullptr);
    Bytes got;
    for (int c = byte_get(s); c >= 0; c = byte_get(s)) got.push_back(uint8_t(c));
    EXPECT_EQ(got, data);
    EXPECT_EQ(s->read_count, data.size() + 1);
    EXPECT_EQ(s->bytes_taken, data.size());

    MemorySource bit_source{data, piece};
    start(&bit_source, nullptr);
    std::vector<int> bits;
    for (int bit = bit_get(s); bit >= 0; bit = bit_get(s)) bits.push_back(bit);
    EXPECT_EQ(bits, bits_of(data));
    EXPECT_EQ(s->read_count, data.size());
  }
}

// A read callback is the caller's code: one that claims more bytes than it
// had room for has lost count of its bytes, and the buffer past its last
// fill holds stale ones. The run fails before any of them is taken, and the
// callback is not asked again.
TEST_F(StreamsTest, AReadClaimingMoreThanItsRoomFailsTheRun) {
  for (size_t overstate : {size_t(1), size_t(100)}) {
    SCOPED_TRACE(::testing::Message() << overstate << " bytes claimed past the room");
    MemorySource source{make_random(2 * STREAM_BUFFER, 13), STREAM_BUFFER};
    source.overstate = overstate;
    start(&source, nullptr);
    std::optional<RunFailure> failure = failure_of([&] { byte_get(s); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->status, KELM_READ_FAILED);
    EXPECT_STREQ(failure->message, "Read returned more than its capacity");
    EXPECT_EQ(s->bytes_taken, 0u);
    EXPECT_EQ(byte_get(s), -1);
    EXPECT_EQ(source.at, size_t(STREAM_BUFFER)) << "the read was called again";
  }
}

// One run object codes file after file: nothing of the last run, not a
// buffered byte, a pending bit or a count, may reach the next. The progress
// callback is the object's setting and stays.
TEST_F(StreamsTest, StartingARunForgetsEverythingOfTheLastOneButTheProgressCallback) {
  ProgressLog progress;
  s->progress = ProgressLog::record;
  s->progress_user = &progress;
  MemorySource old_source{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  MemorySink old_sink;
  old_sink.fail_at = 0;
  start(&old_source, &old_sink);
  for (int i = 0; i < 3; i++) byte_get(s);  // the other 7 bytes wait in the buffer
  for (int i = 0; i < 5; i++) byte_put(s, 'x');
  bits_put(s, 0x15, 5);
  std::optional<RunFailure> refused = failure_of([&] { streams_drain(s); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, KELM_WRITE_FAILED);
  s->output_limit = 3;
  ASSERT_TRUE(s->write_failed && s->read_count == 3 && s->write_count == 5 && s->bit_count == 5);

  MemorySource source{{0xA5, 0x5A}};
  MemorySink sink;
  start(&source, &sink);
  EXPECT_EQ(s->read_count, 0u);
  EXPECT_EQ(s->write_count, 0u);
  EXPECT_EQ(s->bit_count, 0);
  EXPECT_EQ(s->bytes_taken, 0u);
  EXPECT_EQ(s->bytes_given, 0u);
  EXPECT_EQ(s->output_limit, UINT64_MAX);
  EXPECT_EQ(bits_written(s), 0u);

  progress.counts.clear();
  EXPECT_EQ(byte_get(s), 0xA5) << "the old input's buffered bytes are gone";
  EXPECT_EQ(progress.counts, std::vector<uint64_t>{1});
  for (int i = 0; i < 5000; i++) byte_put(s, i);
  bits_finish(s);
  EXPECT_EQ(sink.bytes.size(), 5000u) << "no old byte or bit in the new output, and no old failure";
  EXPECT_EQ(sink.bytes[0], 0);
  EXPECT_TRUE(old_sink.bytes.empty());
  EXPECT_EQ(old_sink.calls_after_failure, 0);
  EXPECT_EQ(old_source.calls_after_finish, 0);
}

TEST_F(StreamsTest, ByteGetReportsProgressBeforeReadingEvery32768Bytes) {
  const struct {
    size_t size;
    std::vector<uint64_t> counts;
    const char* shown;
  } cases[] = {
      {100000, {1, 32769, 65537, 98305}, " 0%\r 32%\r 65%\r 98%\r"},
      {0, {1}, " 1%\r"},                  // the call that meets the end still reports
      {32768, {1, 32769}, " 0%\r 99%\r"},  // ... also when it is not the first
      {32767, {1}, " 0%\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    ProgressLog progress;
    s->progress = ProgressLog::record;
    s->progress_user = &progress;
    MemorySource source{make_random(c.size, 3), 10000};
    start(&source, nullptr);
    Bytes got;
    for (int b = byte_get(s); b >= 0; b = byte_get(s)) got.push_back(uint8_t(b));
    EXPECT_EQ(progress.counts, c.counts);
    EXPECT_EQ(display_of(progress.counts, progress_percent_divisor(int64_t(c.size))), c.shown);
    EXPECT_EQ(got, source.bytes);
    EXPECT_EQ(s->read_count, c.size + 1);
  }
}

TEST_F(StreamsTest, BytePutReportsTheShareOfTheCompressedInputTakenSoFar) {
  ProgressLog progress;
  s->progress = ProgressLog::record;
  s->progress_user = &progress;
  MemorySource compressed{make_random(1000, 4), 100};
  MemorySink restored;
  start(&compressed, &restored);
  for (int i = 0; i < 16; i++) bit_get(s);  // the decoder's first 16 bits: 2 bytes
  EXPECT_TRUE(progress.counts.empty()) << "reading the compressed stream reports nothing";
  byte_put(s, 'a');
  // Bounded: a stream that ended early must fail the test, not spin.
  for (int bits = 0; s->read_count < 499 && bits < 8 * 1000; bits++) bit_get(s);
  ASSERT_EQ(s->read_count, 499u);
  for (int i = 1; i < 32768; i++) byte_put(s, 'b');
  byte_put(s, 'c');  // the 32769th byte reports again: 499 of 1000 read
  streams_drain(s);
  EXPECT_EQ(progress.counts, (std::vector<uint64_t>{2, 499}));
  EXPECT_EQ(display_of(progress.counts, progress_percent_divisor(1000)), " 0%\r 49%\r");
  EXPECT_EQ(s->write_count, 32769u);
  ASSERT_EQ(restored.bytes.size(), 32769u);
  EXPECT_EQ(restored.bytes.front(), 'a');
  EXPECT_EQ(restored.bytes.back(), 'c');
}

// The compressor's report gives the whole bytes of the coded stream: the
// count must take in what went to the callback, what waits in the buffer
// and the bits not yet in a byte.
TEST_F(StreamsTest, BitsWrittenCountsEveryBitPutWhereverItWaits) {
  const Bytes bytes = make_random(4, 5);
  MemorySink sink;
  start(nullptr, &sink);
  auto put_byte = [&](uint8_t value) {
    for (int k = 0; k < 8; k++) bit_put(s, (value >> k) & 1);
  };
  put_byte(bytes[0]);
  streams_drain(s);
  ASSERT_EQ(sink.bytes.size(), 1u);
  put_byte(bytes[1]);
  for (int k = 0; k < 4; k++) bit_put(s, (bytes[2] >> k) & 1);
  EXPECT_EQ(bits_written(s), 20u);
  EXPECT_EQ(bits_written(s) / 8, 2u) << "the report's size";
  for (int k = 4; k < 8; k++) bit_put(s, (bytes[2] >> k) & 1);
  put_byte(bytes[3]);
  EXPECT_EQ(bits_written(s), 32u);
  bits_finish(s);
  EXPECT_EQ(bits_written(s), 32u) << "finishing on a whole byte adds nothing";
  EXPECT_EQ(sink.bytes, bytes);
}

// The size the progress share is taken of comes from the open file itself,
// wherever it has been read to; anything but a regular file has none.
TEST_F(StreamsTest, ConsoleFileSizeIsThatOfARegularFileAndUnknownForAnythingElse) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Bytes bytes = make_random(1000, 5);
  std::string input = dir.file("input");
  ASSERT_TRUE(write_file(input, bytes));
  FILE* file = console_open_input(input.c_str());
  ASSERT_NE(file, nullptr);
  Bytes got(1000);
  EXPECT_EQ(console_read(file, got.data(), 10), 10);
  EXPECT_EQ(console_file_size(file), 1000);
  EXPECT_EQ(console_read(file, got.data() + 10, 2000), 990) << "the probe must not move the file";
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(console_file_size(file), 1000);
  fclose(file);

  ASSERT_TRUE(write_file(dir.file("empty"), {}));
  FILE* empty = fopen(dir.file("empty").c_str(), "rb");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(console_file_size(empty), 0);
  fclose(empty);

  // An output as the programs write it, unbuffered: its size so far.
  FILE* output = fopen(dir.file("output").c_str(), "wb");
  ASSERT_NE(output, nullptr);
  setvbuf(output, nullptr, _IONBF, 0);
  EXPECT_EQ(console_write(output, bytes.data(), 5), 0);
  EXPECT_EQ(console_file_size(output), 5);
  fclose(output);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], bytes.data(), 100), 100);
  FILE* pipe_end = fdopen(ends[0], "rb");
  ASSERT_NE(pipe_end, nullptr);
  EXPECT_EQ(console_file_size(pipe_end), -1) << "a pipe";
  fclose(pipe_end);
  close(ends[1]);

  FILE* device = fopen("/dev/null", "rb");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(console_file_size(device), -1) << "a device";
  fclose(device);

  FILE* folder = fopen(dir.path().c_str(), "rb");
  if (folder != nullptr) {  // some systems refuse to open a directory at all
    EXPECT_EQ(console_file_size(folder), -1) << "a directory";
    fclose(folder);
  }
}

// A sparse file stands for a real one: 5 GiB is past both the signed and the
// unsigned 32-bit range, for the size, the divisor, the counts and the
// report.
TEST_F(StreamsTest, FilesBeyondFourGibibytesGetTheirTrueSizeAndPercentage) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const uint64_t size = 5ull << 30;
  std::string path = dir.file("huge");
  std::error_code error;
  ASSERT_TRUE(write_file(path, {}));
  std::filesystem::resize_file(path, size, error);
  if (error) GTEST_SKIP() << "no sparse file of 5 GiB here: " << error.message();

  FILE* file = console_open_input(path.c_str());
  ASSERT_NE(file, nullptr);
  int64_t probed = console_file_size(file);
  EXPECT_EQ(probed, int64_t(size));
  uint64_t divisor = progress_percent_divisor(probed);
  EXPECT_EQ(divisor, 53687092u);

  ProgressLog progress;
  s->progress = ProgressLog::record;
  s->progress_user = &progress;
  MemorySink restored;
  streams_start(s, console_read, file, MemorySink::write, &restored);
  s->read_count = 4ull << 30;  // as if 4 GiB had been read
  EXPECT_EQ(byte_get(s), 0);
  // The expander reports the share of its input consumed.
  byte_put(s, 0);
  streams_drain(s);
  fclose(file);
  EXPECT_EQ(progress.counts, (std::vector<uint64_t>{(4ull << 30) + 1, (4ull << 30) + 1}));
  EXPECT_EQ(display_of(progress.counts, divisor), " 79%\r 79%\r");

  // The compressor's report on the probed size and 20 bits written.
  MemorySink packed;
  start(nullptr, &packed);
  for (int i = 0; i < 20; i++) bit_put(s, 1);
  char* text = nullptr;
  size_t text_size = 0;
  FILE* report = open_memstream(&text, &text_size);
  ASSERT_NE(report, nullptr);
  print_report_to(report, 1000, probed, int64_t(bits_written(s) / 8));
  fclose(report);
  EXPECT_EQ(std::string(text, text_size),
            "Reduced 100.0%  (5368709120 to 2) in 0:01.0\n"
            "Ratio: 2684354560.00:1  (0.000b/B)\n"
            "Speed: 5242880.0K/s  (0.0ms/K)\n");
  free(text);
}

// A directory opens for reading on some systems and fails only on the first
// read; a refused input must leave no descriptor open behind it.
TEST_F(StreamsTest, ConsoleOpenInputRefusesMissingFilesAndDirectories) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Bytes bytes = make_random(300, 6);
  ASSERT_TRUE(write_file(dir.file("input"), bytes));
  int free_before = lowest_free_descriptor();
  EXPECT_EQ(console_open_input(dir.file("missing").c_str()), nullptr);
  EXPECT_EQ(console_open_input(dir.file("no/such/folder").c_str()), nullptr);
  EXPECT_EQ(console_open_input(dir.path().c_str()), nullptr) << "a directory is no input";
  EXPECT_EQ(lowest_free_descriptor(), free_before);

  FILE* file = console_open_input(dir.file("input").c_str());
  ASSERT_NE(file, nullptr);
  Bytes got(400);
  EXPECT_EQ(console_read(file, got.data(), got.size()), 300);
  EXPECT_EQ(console_read(file, got.data(), got.size()), 0) << "the end";
  got.resize(300);
  EXPECT_EQ(got, bytes);
  fclose(file);
}

TEST_F(StreamsTest, ProgramsRefuseADirectoryAsInputOrOutput) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("in"), make_text(500, 14)));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("folder")));
  const struct {
    const char* program;
    const char* input;
    const char* output;
    const char* message;
  } cases[] = {
      {"Kelm", "folder", "out", "Error opening folder for input\n"},
      {"UnKelm", "folder", "out", "Error opening folder for input\n"},
      {"Kelm", "in", "folder", "Error opening folder for output\n"},
      {"UnKelm", "in", "folder", "Error opening folder for output\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.input + " " + c.output);
    ProcessResult result = run_program(c.program, {c.input, c.output}, dir.path());
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, c.message);
    EXPECT_FALSE(file_exists(dir.file("out")));
  }
}

TEST_F(StreamsTest, AReadErrorEndsTheRunInsteadOfLookingLikeTheEnd) {
  struct Case {
    const char* what;
    size_t piece;
    void (*body)(StreamState*, std::vector<int>*);
    std::vector<int> before;
  };
  const Case cases[] = {
      {"byte_get", 0, [](StreamState* s, std::vector<int>* got) {
         for (int i = 0; i < 100; i++) got->push_back(byte_get(s));
       }, {7, 8, 0x05}},
      {"byte_get on pieces of a byte", 1, [](StreamState* s, std::vector<int>* got) {
         for (int i = 0; i < 100; i++) got->push_back(byte_get(s));
       }, {7, 8, 0x05}},
      {"bit_get", 0, [](StreamState* s, std::vector<int>* got) {
         for (int i = 0; i < 100; i++) got->push_back(bit_get(s));
       }, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0}},
      // The fifth group of five needs the 25th bit, which is not there.
      {"bits_get", 1, [](StreamState* s, std::vector<int>* got) {
         for (int i = 0; i < 100; i++) got->push_back(int(bits_get(s, 5)));
       }, {0x1C, 0x00, 0x08, 0x0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source{{7, 8, 0x05, 0x99}, c.piece};
    source.fail_at = 3;
    start(&source, nullptr);
    std::vector<int> got;
    std::optional<RunFailure> failure = failure_of([&] { c.body(s, &got); });
    ASSERT_TRUE(failure.has_value()) << "the run went on past the error";
    EXPECT_EQ(failure->status, KELM_READ_FAILED);
    EXPECT_STREQ(failure->message, "Error reading");
    EXPECT_EQ(got, c.before);
    EXPECT_EQ(s->bits_past_end, 0u) << "an error is not the end of the input";
    EXPECT_EQ(s->bytes_taken, 3u);
    EXPECT_EQ(source.calls_after_finish, 0);
  }
}

// The same on the stdio callback the programs read with, which must tell an
// error from the end.
TEST_F(StreamsTest, ConsoleReadTellsAReadErrorFromTheEnd) {
  const Bytes good = {7, 8, 0x05};
  FILE* file = failing_file(&good);
  ASSERT_NE(file, nullptr);
  streams_start(s, console_read, file, nullptr, nullptr);
  std::vector<int> got;
  std::optional<RunFailure> failure = failure_of([&] {
    for (int i = 0; i < 100; i++) got.push_back(byte_get(s));
  });
  fclose(file);
  ASSERT_TRUE(failure.has_value()) << "the error looked like the end";
  EXPECT_EQ(failure->status, KELM_READ_FAILED);
  EXPECT_EQ(got, (std::vector<int>{7, 8, 0x05}));
}

TEST_F(StreamsTest, AFullDiskEndsTheRunWhetherThePutOrTheDrainMeetsIt) {
  struct Case {
    const char* what;
    void (*body)(StreamState*);
  };
  const Case cases[] = {
      {"byte_put", [](StreamState* s) { for (int i = 0; i < (1 << 20); i++) byte_put(s, i); }},
      {"streams_drain", [](StreamState* s) { for (int i = 0; i < 10; i++) byte_put(s, i); streams_drain(s); }},
      {"bit_put", [](StreamState* s) { for (int i = 0; i < (1 << 23); i++) bit_put(s, i & 1); }},
      {"bits_finish", [](StreamState* s) { bit_put(s, 1); bit_put(s, 0); bit_put(s, 1); bits_finish(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySink sink;
    sink.fail_at = 0;
    start(nullptr, &sink);
    std::optional<RunFailure> failure = failure_of([&] { c.body(s); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->status, KELM_WRITE_FAILED);
    EXPECT_STREQ(failure->message, "Error writing");
    // The run's end drains once more; the refused callback is not asked
    // again, whatever waits.
    byte_put(s, 'x');
    EXPECT_FALSE(failure_of([&] { streams_drain(s); }).has_value());
    EXPECT_EQ(sink.calls_after_failure, 0);
  }

  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  FILE* full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  streams_start(s, nullptr, nullptr, console_write, full);
  std::optional<RunFailure> failure = failure_of([&] {
    for (int i = 0; i < 10; i++) byte_put(s, i);
    streams_drain(s);
  });
  fclose(full);
  ASSERT_TRUE(failure.has_value()) << "console_write on /dev/full";
  EXPECT_EQ(failure->status, KELM_WRITE_FAILED);
}

// An expansion may be given a limit: the callback receives exactly that
// many bytes, never one more, and the run ends with its own status.
TEST_F(StreamsTest, TheOutputLimitStopsTheStreamAtExactlyTheLimit) {
  const struct {
    size_t size;
    uint64_t limit;
    bool fails;
  } cases[] = {
      {200000, 100000, true}, {200000, STREAM_BUFFER, true}, {70000, 70000, false},
      {70000, 69999, true},   {1, 0, true},                  {0, 0, false},
  };
  const Bytes data = make_random(200000, 15);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    MemorySink sink;
    start(nullptr, &sink);
    s->output_limit = c.limit;
    std::optional<RunFailure> failure = failure_of([&] {
      for (size_t i = 0; i < c.size; i++) byte_put(s, data[i]);
      streams_drain(s);
    });
    EXPECT_EQ(failure.has_value(), c.fails);
    if (failure) {
      EXPECT_EQ(failure->status, KELM_OUTPUT_LIMIT);
      EXPECT_STREQ(failure->message, "Output limit reached");
      EXPECT_FALSE(failure_of([&] { streams_drain(s); }).has_value());
    }
    size_t kept = std::min<size_t>(c.size, size_t(c.limit));
    EXPECT_EQ(sink.bytes, Bytes(data.begin(), data.begin() + ptrdiff_t(kept)));
    EXPECT_EQ(s->bytes_given, kept);
  }
}

// The caller-block side. A caller's block is taken a buffer at a time;
// output given out part by part goes to the callback only as the rest the
// caller has not had, and counts as given once it is all out (bits) or as
// it goes (bytes, never past the limit, the rest dropped).
TEST_F(StreamsTest, CallerBlocksTakeInputAndGiveOutputWithoutTheCallbackSeeingItTwice) {
  const Bytes data = make_random(STREAM_BUFFER + 100, 16);
  MemorySink sink;
  start(nullptr, &sink);
  EXPECT_EQ(streams_take(s, data.data(), data.size()), STREAM_BUFFER);
  EXPECT_EQ(streams_in_pending(s), STREAM_BUFFER);
  EXPECT_EQ(s->bytes_taken, STREAM_BUFFER);
  for (size_t i = 0; i < STREAM_BUFFER; i++) ASSERT_EQ(byte_get(s), data[i]);
  EXPECT_EQ(streams_in_pending(s), 0u);
  EXPECT_EQ(streams_take(s, data.data() + STREAM_BUFFER, 100), 100u);

  for (int i = 0; i < 1000; i++) byte_put(s, data[size_t(i)]);
  Bytes block(300);
  EXPECT_EQ(streams_give_bits(s, block.data(), block.size()), 300u);
  EXPECT_EQ(Bytes(block.begin(), block.end()), Bytes(data.begin(), data.begin() + 300));
  EXPECT_EQ(streams_out_pending(s), 700u);
  EXPECT_EQ(streams_out_used(s), 1000u);
  EXPECT_EQ(s->bytes_given, 0u);  // a part given out is not yet drained
  streams_drain(s);
  EXPECT_EQ(sink.bytes, Bytes(data.begin() + 300, data.begin() + 1000));
  EXPECT_EQ(s->bytes_given, 1000u);
  EXPECT_EQ(streams_out_pending(s), 0u);
  for (int i = 0; i < 10; i++) byte_put(s, data[size_t(i)]);
  EXPECT_EQ(streams_give_bits(s, block.data(), block.size()), 10u);
  EXPECT_EQ(s->bytes_given, 1010u);
  EXPECT_EQ(streams_out_used(s), 0u);

  start(nullptr, &sink);
  for (int i = 0; i < 1000; i++) byte_put(s, data[size_t(i)]);
  EXPECT_EQ(streams_give_bytes(s, block.data(), 200, 500), 200u);
  EXPECT_EQ(s->bytes_given, 200u);
  EXPECT_EQ(streams_give_bytes(s, block.data(), block.size(), 500), 300u);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 300), Bytes(data.begin() + 200, data.begin() + 500));
  EXPECT_EQ(s->bytes_given, 500u);
  EXPECT_EQ(streams_out_used(s), 0u);  // past the limit: dropped
  EXPECT_EQ(streams_give_bytes(s, block.data(), block.size(), 500), 0u);
}

// Whole runs through the public calls: a failing callback is the run's
// status and cause, not a short file that looks complete.
TEST_F(StreamsTest, RunsEndWithTheStatusOfTheCallbackThatFailed) {
  const Bytes text = make_text(300000, 16);
  CodecResult packed = harness_compress(text);
  ASSERT_TRUE(packed.ok);
  struct Case {
    const char* what;
    bool compress;
    const Bytes* input;
    size_t fail_read_at, fail_write_at;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"compressing, reading fails", true, &text, 100000, SIZE_MAX, KELM_READ_FAILED, "Error reading"},
      {"expanding, reading fails", false, &packed.output, 100, SIZE_MAX, KELM_READ_FAILED, "Error reading"},
      {"compressing, writing fails", true, &text, SIZE_MAX, 1000, KELM_WRITE_FAILED, "Error writing"},
      {"expanding, writing fails", false, &packed.output, SIZE_MAX, 100000, KELM_WRITE_FAILED, "Error writing"},
  };
  kelm_run* k = kelm_run_create();
  ASSERT_NE(k, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source{*c.input, 4096};
    source.fail_at = c.fail_read_at;
    MemorySink sink;
    sink.fail_at = c.fail_write_at;
    int status = c.compress ? kelm_run_compress(k, MemorySource::read, &source, MemorySink::write, &sink)
                            : kelm_run_expand(k, MemorySource::read, &source, MemorySink::write, &sink);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(kelm_run_message(k), c.message);
    EXPECT_EQ(source.calls_after_finish, 0);
    EXPECT_EQ(sink.calls_after_failure, 0);
  }
  kelm_run_free(k);
}

TEST_F(StreamsTest, ProgramsWritingToAFullDiskExitWithStatus255) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A short output fails only when the run drains at its end, a long one
  // already while it is written.
  Bytes short_input = make_text(2000, 8);
  Bytes long_input = make_random(100000, 9);
  CodecResult short_packed = harness_compress(short_input);
  CodecResult long_packed = harness_compress(make_text(200000, 10));
  ASSERT_TRUE(short_packed.ok && long_packed.ok);
  ASSERT_LT(short_packed.output.size(), 1000u);
  ASSERT_GT(long_packed.output.size(), size_t(STREAM_BUFFER) / 2);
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
    ProcessResult result = run_process(program_path(c.program), {c.program, dir.file(c.input), "/dev/full"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(ends_with(result.out, "Error writing /dev/full\n")) << result.out;
    // Every byte is out before the report, so that a failed write is never
    // preceded by a report of success.
    EXPECT_EQ(result.out.find("Reduced"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Restored"), std::string::npos) << result.out;
  }
}

}  // namespace
