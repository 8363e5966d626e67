// The library's public calls as a client meets them: the buffer and stream
// calls against the compressor program, reads of any size, failing
// callbacks, the output limit, damaged input, the status texts, and run
// objects with their progress, counters and failure causes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kelm.h"
#include "tests/support/memory_io.h"
#include "tests/support/process.h"
#include "tools/samples.h"

namespace {

const size_t NO_LIMIT = SIZE_MAX;

// The tests' memory callbacks, in the shapes the public header gives them.
const kelm_read_fn source_read = MemorySource::read;
const kelm_write_fn sink_write = MemorySink::write;

struct Outcome {
  int status;
  Bytes output;
};

Outcome compress_buffer(const Bytes& input) {
  void* dst = nullptr;
  size_t dst_size = 0;
  int status = kelm_compress_buffer(input.data(), input.size(), &dst, &dst_size);
  Outcome outcome{status, {}};
  if (dst != nullptr) outcome.output.assign(static_cast<uint8_t*>(dst), static_cast<uint8_t*>(dst) + dst_size);
  kelm_free(dst);
  return outcome;
}

Outcome expand_buffer(const Bytes& input, size_t max_size = NO_LIMIT) {
  void* dst = nullptr;
  size_t dst_size = 0;
  int status = kelm_expand_buffer(input.data(), input.size(), max_size, &dst, &dst_size);
  Outcome outcome{status, {}};
  if (dst != nullptr) outcome.output.assign(static_cast<uint8_t*>(dst), static_cast<uint8_t*>(dst) + dst_size);
  kelm_free(dst);
  return outcome;
}

enum Direction { COMPRESS, EXPAND };

Outcome run_stream(Direction direction, const Bytes& input, size_t chunk) {
  MemorySource source{input, chunk};
  MemorySink sink;
  int status = direction == COMPRESS ? kelm_compress_stream(source_read, &source, sink_write, &sink)
                                     : kelm_expand_stream(source_read, &source, sink_write, &sink);
  EXPECT_EQ(source.calls_after_finish, 0);
  return {status, sink.bytes};
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The file the compressor program writes for `input`.
Bytes program_output(const Bytes& input) {
  TempDir dir;
  EXPECT_TRUE(dir.ok());
  EXPECT_TRUE(write_file(dir.file("in"), input));
  ProcessResult run = run_program("Kelm", {"in", "in.kelm"}, dir.path());
  EXPECT_TRUE(run.exited && run.status == 0) << run.out;
  return read_file(dir.file("in.kelm"));
}

Bytes text_bytes(const char* text) { return Bytes(text, text + strlen(text)); }

struct Named {
  std::string name;
  Bytes bytes;
};

// Empty, one byte, generated text and bytes, and every corpus file there is.
std::vector<Named> sample_inputs() {
  std::vector<Named> inputs = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"text of 70000 bytes", make_text(70000, 3)},
      {"random 5000 bytes", make_random(5000, 4)},
  };
  std::string dir = corpus_dir();
  if (!dir.empty()) {
    for (const char* name : {"alice29.txt", "cp.html", "fields.c", "grammar.lsp", "kennedy.xls", "ptt5", "sum",
                             "xargs.1"}) {
      inputs.push_back({name, read_file(dir + "/" + name)});
    }
  }
  return inputs;
}

// "abracadabra", compressed: its cuts to 2 and 3 bytes end as damaged input.
const Bytes ABRACADABRA = {0x86, 0x72, 0x54, 0x96, 0xC1, 0x92, 0x4B, 0xF3, 0xD9};

TEST(Api, BufferAndStreamCallsWriteWhatTheProgramWrites) {
  for (const Named& input : sample_inputs()) {
    SCOPED_TRACE(input.name);
    Bytes expected = program_output(input.bytes);
    ASSERT_FALSE(expected.empty());

    Outcome packed = compress_buffer(input.bytes);
    ASSERT_EQ(packed.status, KELM_OK);
    EXPECT_EQ(packed.output, expected);
    Outcome streamed = run_stream(COMPRESS, input.bytes, 4096);
    ASSERT_EQ(streamed.status, KELM_OK);
    EXPECT_EQ(streamed.output, expected);

    Outcome restored = expand_buffer(expected);
    ASSERT_EQ(restored.status, KELM_OK);
    EXPECT_EQ(restored.output, input.bytes);
    Outcome restreamed = run_stream(EXPAND, expected, 4096);
    ASSERT_EQ(restreamed.status, KELM_OK);
    EXPECT_EQ(restreamed.output, input.bytes);
  }
}

// A read may return fewer bytes than asked for anywhere in the input: only
// 0 is its end.
TEST(Api, ReadsOfAnySizeGiveTheSameOutput) {
  const Bytes input = make_text(40000, 5);
  const Bytes packed = compress_buffer(input).output;
  ASSERT_FALSE(packed.empty());
  for (size_t chunk : {size_t(1), size_t(777), size_t(65536)}) {
    SCOPED_TRACE(::testing::Message() << chunk << " bytes a read");
    Outcome compressed = run_stream(COMPRESS, input, chunk);
    EXPECT_EQ(compressed.status, KELM_OK);
    EXPECT_EQ(compressed.output, packed);
    Outcome expanded = run_stream(EXPAND, packed, chunk);
    EXPECT_EQ(expanded.status, KELM_OK);
    EXPECT_EQ(expanded.output, input);
  }
}

TEST(Api, AFailingCallbackEndsTheRunAndIsNotCalledAgain) {
  const Bytes text = make_text(300000, 6);
  const Bytes packed = compress_buffer(text).output;
  ASSERT_FALSE(packed.empty());
  // Unless the whole output takes as many write calls as the one that fails,
  // a row would not test what it says.
  size_t write_calls[2];
  for (Direction direction : {COMPRESS, EXPAND}) {
    MemorySource source{direction == COMPRESS ? text : packed, 4096};
    MemorySink sink;
    ASSERT_EQ(direction == COMPRESS ? kelm_compress_stream(source_read, &source, sink_write, &sink)
                                    : kelm_expand_stream(source_read, &source, sink_write, &sink),
              KELM_OK);
    ASSERT_EQ(sink.bytes, direction == COMPRESS ? packed : text);
    write_calls[direction] = sink.calls;
  }
  struct Case {
    const char* what;
    Direction direction;
    size_t read_fails_at;    // bytes given before the read fails
    size_t write_fails_on;   // the write call that fails
    int status;
    bool some_written;       // output before the failure
  };
  const Case cases[] = {
      {"compressing, first read fails", COMPRESS, 0, SIZE_MAX, KELM_READ_FAILED, false},
      {"compressing, read fails after 50000 bytes", COMPRESS, 50000, SIZE_MAX, KELM_READ_FAILED, true},
      {"compressing, first write fails", COMPRESS, SIZE_MAX, 1, KELM_WRITE_FAILED, false},
      {"compressing, second write fails", COMPRESS, SIZE_MAX, 2, KELM_WRITE_FAILED, true},
      {"expanding, first read fails", EXPAND, 0, SIZE_MAX, KELM_READ_FAILED, false},
      {"expanding, read fails after 5000 bytes", EXPAND, 5000, SIZE_MAX, KELM_READ_FAILED, true},
      {"expanding, first write fails", EXPAND, SIZE_MAX, 1, KELM_WRITE_FAILED, false},
      {"expanding, second write fails", EXPAND, SIZE_MAX, 2, KELM_WRITE_FAILED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes& input = c.direction == COMPRESS ? text : packed;
    const Bytes& full = c.direction == COMPRESS ? packed : text;
    if (c.read_fails_at != SIZE_MAX) {
      ASSERT_LT(c.read_fails_at, input.size());
    }
    if (c.write_fails_on != SIZE_MAX) {
      ASSERT_GE(write_calls[c.direction], c.write_fails_on);
    }

    MemorySource source{input, 4096};
    source.fail_at = c.read_fails_at;
    MemorySink sink;
    sink.fail_call = c.write_fails_on;
    int status = c.direction == COMPRESS ? kelm_compress_stream(source_read, &source, sink_write, &sink)
                                         : kelm_expand_stream(source_read, &source, sink_write, &sink);
    EXPECT_EQ(status, c.status) << kelm_status_message(status);
    EXPECT_EQ(source.calls_after_finish, 0);
    EXPECT_EQ(sink.calls_after_failure, 0);
    if (c.write_fails_on != SIZE_MAX) {
      EXPECT_TRUE(sink.failed);
    }
    EXPECT_TRUE(is_prefix(sink.bytes, full)) << sink.bytes.size() << " bytes written";
    EXPECT_EQ(!sink.bytes.empty(), c.some_written) << sink.bytes.size() << " bytes written";
  }
}

TEST(Api, ExpansionStopsAtTheOutputLimit) {
  const Bytes text = make_text(20000, 7);
  const Bytes packed = compress_buffer(text).output;
  ASSERT_FALSE(packed.empty());

  Outcome exact = expand_buffer(packed, text.size());
  EXPECT_EQ(exact.status, KELM_OK);
  EXPECT_EQ(exact.output, text);
  Outcome short_by_one = expand_buffer(packed, text.size() - 1);
  EXPECT_EQ(short_by_one.status, KELM_OUTPUT_LIMIT);
  EXPECT_LE(short_by_one.output.size(), text.size() - 1);
  EXPECT_TRUE(is_prefix(short_by_one.output, text));

  // The same limit on a run, which gives the write callback the bytes up to
  // the limit and stops there.
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  for (size_t limit : {text.size(), text.size() - 1, size_t(0)}) {
    SCOPED_TRACE(::testing::Message() << "a run limited to " << limit << " bytes");
    MemorySource source{packed};
    MemorySink sink;
    int status = kelm_run_expand_limited(run, source_read, &source, sink_write, &sink, limit);
    EXPECT_EQ(status, limit == text.size() ? KELM_OK : KELM_OUTPUT_LIMIT);
    EXPECT_LE(sink.bytes.size(), limit);
    EXPECT_TRUE(is_prefix(sink.bytes, text));
    EXPECT_EQ(kelm_run_bytes_written(run), sink.bytes.size());
  }
  kelm_run_free(run);

  // 100 zero bytes restore more than 130000 bytes before they end as
  // damaged input; a limit stops them first.
  const Bytes hostile(100, 0);
  Outcome unlimited = expand_buffer(hostile);
  EXPECT_EQ(unlimited.status, KELM_DAMAGED_INPUT);
  EXPECT_GT(unlimited.output.size(), 130000u);
  Outcome limited = expand_buffer(hostile, 4096);
  EXPECT_EQ(limited.status, KELM_OUTPUT_LIMIT);
  EXPECT_LE(limited.output.size(), 4096u);
  EXPECT_TRUE(is_prefix(limited.output, unlimited.output));
}

TEST(Api, EmptyInputCompressesToTwoBytes) {
  const Bytes expected = {0xFF, 0x00};
  EXPECT_EQ(compress_buffer({}).output, expected);
  EXPECT_EQ(run_stream(COMPRESS, {}, 4096).output, expected);
  for (size_t limit : {NO_LIMIT, size_t(0)}) {
    Outcome restored = expand_buffer(expected, limit);
    EXPECT_EQ(restored.status, KELM_OK);
    EXPECT_TRUE(restored.output.empty());
  }
  // No input at all reads as the end of the stream too.
  Outcome nothing = expand_buffer({}, 0);
  EXPECT_EQ(nothing.status, KELM_OK);
  EXPECT_TRUE(nothing.output.empty());
}

TEST(Api, DamagedInputIsReported) {
  const Bytes text = make_text(20000, 25);
  const Bytes packed = compress_buffer(text).output;
  ASSERT_GT(packed.size(), 1000u);
  Bytes flipped = packed;
  flipped[packed.size() / 2] ^= 0xFF;
  struct Case {
    const char* what;
    Bytes compressed;
  };
  const Case cases[] = {
      {"abracadabra cut to 2 bytes", Bytes(ABRACADABRA.begin(), ABRACADABRA.begin() + 2)},
      {"abracadabra cut to 3 bytes", Bytes(ABRACADABRA.begin(), ABRACADABRA.begin() + 3)},
      {"a text cut in half", Bytes(packed.begin(), packed.begin() + ptrdiff_t(packed.size() / 2))},
      {"a text with its middle byte flipped", flipped},
  };
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(expand_buffer(c.compressed).status, KELM_DAMAGED_INPUT);
    MemorySource source{c.compressed};
    MemorySink sink;
    EXPECT_EQ(kelm_run_expand(run, source_read, &source, sink_write, &sink), KELM_DAMAGED_INPUT);
    EXPECT_STREQ(kelm_run_message(run), "Damaged input file");
  }
  kelm_run_free(run);
  // What the cut to 3 bytes restores before the damage shows.
  EXPECT_EQ(run_stream(EXPAND, Bytes(ABRACADABRA.begin(), ABRACADABRA.begin() + 3), 4096).output,
            text_bytes("abp"));
  EXPECT_EQ(expand_buffer(ABRACADABRA).output, text_bytes("abracadabra"));
}

TEST(Api, StatusTextsAndVersion) {
  std::set<std::string> texts;
  for (int status = KELM_OK; status <= KELM_WRITE_FAILED; status++) {
    const char* text = kelm_status_message(status);
    ASSERT_NE(text, nullptr) << status;
    EXPECT_STRNE(text, "") << status;
    EXPECT_TRUE(texts.insert(text).second) << status << " shares its text: " << text;
  }
  for (int unknown : {-1, KELM_WRITE_FAILED + 1, 1000}) {
    const char* text = kelm_status_message(unknown);
    ASSERT_NE(text, nullptr) << unknown;
    EXPECT_STRNE(text, "") << unknown;
    EXPECT_EQ(texts.count(text), 0u) << unknown << " reads as a known status: " << text;
  }

  ASSERT_NE(kelm_version(), nullptr);
  EXPECT_STRNE(kelm_version(), "");
  ProcessResult banner = run_program("Kelm", {}, "");
  ASSERT_TRUE(banner.exited);
  EXPECT_EQ(banner.err.rfind(std::string("Kelm version ") + kelm_version() + "\n", 0), 0u) << banner.err;
}

void note_progress(void* user, unsigned long long input_bytes) {
  static_cast<std::vector<unsigned long long>*>(user)->push_back(input_bytes);
}

// One run object for every size: each run counts from its own start.
TEST(Api, RunReportsProgressAndCounts) {
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  std::vector<unsigned long long> calls;
  kelm_run_set_progress(run, note_progress, &calls);
  for (size_t size : {0, 1, 32767, 32768, 32769, 100000}) {
    SCOPED_TRACE(::testing::Message() << size << " bytes");
    const Bytes input = make_text(size, 8);
    const Bytes packed = compress_buffer(input).output;

    calls.clear();
    MemorySource source{input, 777};
    MemorySink sink;
    ASSERT_EQ(kelm_run_compress(run, source_read, &source, sink_write, &sink), KELM_OK);
    EXPECT_EQ(sink.bytes, packed);
    std::vector<unsigned long long> expected;
    for (size_t n = 0; n <= size; n += 32768) expected.push_back(n + 1);
    EXPECT_EQ(calls, expected);
    EXPECT_STREQ(kelm_run_message(run), "");
    EXPECT_EQ(kelm_run_bytes_read(run), size);
    EXPECT_EQ(kelm_run_bytes_written(run), packed.size());
    unsigned long long bits = kelm_run_bits_coded(run);
    EXPECT_EQ((bits + 7) / 8, packed.size()) << bits << " bits";

    calls.clear();
    MemorySource packed_source{packed, 777};
    MemorySink restored;
    ASSERT_EQ(kelm_run_expand(run, source_read, &packed_source, sink_write, &restored), KELM_OK);
    EXPECT_EQ(restored.bytes, input);
    EXPECT_EQ(calls.size(), (size + 32767) / 32768);
    for (size_t i = 0; i < calls.size(); i++) {
      EXPECT_GE(calls[i], i == 0 ? std::min<size_t>(2, packed.size()) : calls[i - 1]) << "call " << i;
      EXPECT_LE(calls[i], packed.size()) << "call " << i;
    }
    EXPECT_STREQ(kelm_run_message(run), "");
    EXPECT_EQ(kelm_run_bytes_read(run), packed.size());
    EXPECT_EQ(kelm_run_bytes_written(run), size);
  }

  // Turned off again, as in a new run.
  kelm_run_set_progress(run, nullptr, nullptr);
  calls.clear();
  const Bytes input = make_text(70000, 9);
  MemorySource source{input};
  MemorySink sink;
  ASSERT_EQ(kelm_run_compress(run, source_read, &source, sink_write, &sink), KELM_OK);
  EXPECT_TRUE(calls.empty());
  kelm_run_free(run);
}

// A run that failed leaves its cause; the next run on the same object
// starts clean and writes the same bytes as a new object would.
TEST(Api, OneRunObjectServesFileAfterFile) {
  std::vector<Named> inputs = sample_inputs();
  inputs.push_back({"text of 70000 bytes again", make_text(70000, 3)});
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  for (const Named& input : inputs) {
    SCOPED_TRACE(input.name);
    const Bytes packed = compress_buffer(input.bytes).output;

    MemorySource failing_source{input.bytes};
    MemorySink failing_sink;
    failing_sink.fail_call = 1;
    EXPECT_EQ(kelm_run_compress(run, source_read, &failing_source, sink_write, &failing_sink), KELM_WRITE_FAILED);
    EXPECT_STRNE(kelm_run_message(run), "");

    MemorySource source{input.bytes};
    MemorySink sink;
    ASSERT_EQ(kelm_run_compress(run, source_read, &source, sink_write, &sink), KELM_OK);
    EXPECT_EQ(sink.bytes, packed);
    EXPECT_STREQ(kelm_run_message(run), "");
    EXPECT_EQ(kelm_run_bytes_read(run), input.bytes.size());
    EXPECT_EQ(kelm_run_bytes_written(run), packed.size());

    MemorySource packed_source{packed};
    MemorySink restored;
    ASSERT_EQ(kelm_run_expand(run, source_read, &packed_source, sink_write, &restored), KELM_OK);
    EXPECT_EQ(restored.bytes, input.bytes);
    EXPECT_EQ(kelm_run_bytes_written(run), input.bytes.size());
  }
  kelm_run_free(run);
}

}  // namespace
