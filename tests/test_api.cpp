// The library's public calls as a client meets them: the buffer and stream
// calls against the compressor program, reads of any size, failing
// callbacks, the output limit, damaged input, the status texts, and run
// objects with their progress, counters and failure causes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <type_traits>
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

// The header's numbers, the one place the version is set, are those of the
// library's text; the statuses are values of the named type.
TEST(Api, VersionNumbersAndStatusType) {
  std::string numbers = std::to_string(KELM_VERSION_MAJOR) + "." + std::to_string(KELM_VERSION_MINOR) + "." +
                        std::to_string(KELM_VERSION_PATCH);
  std::string text = kelm_version();
  EXPECT_EQ(text.substr(0, text.find(' ')), numbers) << text;
  // Two decimal places each in KELM_VERSION_NUMBER: no two versions share one.
  EXPECT_LT(KELM_VERSION_MINOR, 100);
  EXPECT_LT(KELM_VERSION_PATCH, 100);
  static_assert(std::is_same_v<decltype(KELM_CHECKSUM_MISMATCH), kelm_status>);
}

TEST(Api, StatusTextsAndVersion) {
  // The values are part of the interface: a status only ever joins at the end.
  const int in_order[] = {KELM_OK,           KELM_DAMAGED_INPUT, KELM_OUT_OF_MEMORY, KELM_INPUT_TOO_LARGE,
                          KELM_OUTPUT_LIMIT, KELM_READ_FAILED,   KELM_WRITE_FAILED,  KELM_BAD_ARGUMENT,
                          KELM_RUN_IN_USE};
  for (int i = 0; i < int(std::size(in_order)); i++) EXPECT_EQ(in_order[i], i);

  std::set<std::string> texts;
  for (int status = KELM_OK; status <= KELM_RUN_IN_USE; status++) {
    const char* text = kelm_status_message(status);
    ASSERT_NE(text, nullptr) << status;
    EXPECT_STRNE(text, "") << status;
    EXPECT_TRUE(texts.insert(text).second) << status << " shares its text: " << text;
  }
  for (int unknown : {-1, KELM_RUN_IN_USE + 1, 1000}) {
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

// A null run or callback is a status, never a crash: before anything is
// read, written or allocated, and the callbacks given are not called. On a
// run object the refusal is the run's outcome, in place of the last one.
TEST(Api, NullArgumentsAreRefusedWithAStatus) {
  const Bytes text = make_text(1000, 10);
  const Bytes packed = compress_buffer(text).output;
  ASSERT_FALSE(packed.empty());
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  void* dst = nullptr;
  size_t dst_size = 0;
  struct Case {
    const char* what;
    std::function<int(MemorySource*, MemorySink*)> call;  // on a source of text and a sink
    int status;
    const char* run_message;  // of the run object afterwards; null: the call takes none
  };
  const Case cases[] = {
      {"compress stream, no read",
       [](MemorySource*, MemorySink* o) { return kelm_compress_stream(nullptr, nullptr, sink_write, o); }, KELM_BAD_ARGUMENT,
       nullptr},
      {"compress stream, no write",
       [](MemorySource* i, MemorySink*) { return kelm_compress_stream(source_read, i, nullptr, nullptr); }, KELM_BAD_ARGUMENT,
       nullptr},
      {"expand stream, no read", [](MemorySource*, MemorySink* o) { return kelm_expand_stream(nullptr, nullptr, sink_write, o); },
       KELM_BAD_ARGUMENT, nullptr},
      {"expand stream, no write", [](MemorySource* i, MemorySink*) { return kelm_expand_stream(source_read, i, nullptr, nullptr); },
       KELM_BAD_ARGUMENT, nullptr},
      {"run compress, no run",
       [](MemorySource* i, MemorySink* o) { return kelm_run_compress(nullptr, source_read, i, sink_write, o); }, KELM_BAD_ARGUMENT,
       nullptr},
      {"run expand, no run", [](MemorySource* i, MemorySink* o) { return kelm_run_expand(nullptr, source_read, i, sink_write, o); },
       KELM_BAD_ARGUMENT, nullptr},
      {"run expand limited, no run",
       [](MemorySource* i, MemorySink* o) { return kelm_run_expand_limited(nullptr, source_read, i, sink_write, o, 100); },
       KELM_BAD_ARGUMENT, nullptr},
      {"run compress, no read",
       [&](MemorySource*, MemorySink* o) { return kelm_run_compress(run, nullptr, nullptr, sink_write, o); }, KELM_BAD_ARGUMENT,
       "No read callback"},
      {"run compress, no write",
       [&](MemorySource* i, MemorySink*) { return kelm_run_compress(run, source_read, i, nullptr, nullptr); }, KELM_BAD_ARGUMENT,
       "No write callback"},
      {"run expand, no read", [&](MemorySource*, MemorySink* o) { return kelm_run_expand(run, nullptr, nullptr, sink_write, o); },
       KELM_BAD_ARGUMENT, "No read callback"},
      {"run expand limited, no write",
       [&](MemorySource* i, MemorySink*) { return kelm_run_expand_limited(run, source_read, i, nullptr, nullptr, 100); },
       KELM_BAD_ARGUMENT, "No write callback"},
      {"compress buffer, no source",
       [&](MemorySource*, MemorySink*) { return kelm_compress_buffer(nullptr, 10, &dst, &dst_size); }, KELM_READ_FAILED, nullptr},
      {"compress buffer, no destination",
       [&](MemorySource*, MemorySink*) { return kelm_compress_buffer(text.data(), text.size(), nullptr, &dst_size); },
       KELM_WRITE_FAILED, nullptr},
      {"expand buffer, no source",
       [&](MemorySource*, MemorySink*) { return kelm_expand_buffer(nullptr, 10, NO_LIMIT, &dst, &dst_size); }, KELM_READ_FAILED,
       nullptr},
      {"expand buffer, no size",
       [&](MemorySource*, MemorySink*) { return kelm_expand_buffer(packed.data(), packed.size(), NO_LIMIT, &dst, nullptr); },
       KELM_WRITE_FAILED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A run that went well first: a refused call must not leave its cause
    // or counts standing.
    MemorySource good_source;
    good_source.bytes = text;
    MemorySink good_sink;
    ASSERT_EQ(kelm_run_compress(run, source_read, &good_source, sink_write, &good_sink), KELM_OK);

    MemorySource source;
    source.bytes = text;
    MemorySink sink;
    EXPECT_EQ(c.call(&source, &sink), c.status);
    EXPECT_EQ(source.calls, 0u);
    EXPECT_EQ(sink.calls, 0u);
    EXPECT_EQ(dst, nullptr);
    if (c.run_message != nullptr) {
      EXPECT_STREQ(kelm_run_message(run), c.run_message);
      EXPECT_EQ(kelm_run_bytes_read(run), 0u);
      EXPECT_EQ(kelm_run_bytes_written(run), 0u);
      EXPECT_EQ(kelm_run_bits_coded(run), 0u);
    }
  }
  // The same run codes as before.
  MemorySource source;
  source.bytes = text;
  MemorySink sink;
  EXPECT_EQ(kelm_run_compress(run, source_read, &source, sink_write, &sink), KELM_OK);
  EXPECT_EQ(sink.bytes, packed);
  kelm_run_free(run);

  // The calls that give no status have a harmless answer for no run.
  EXPECT_STREQ(kelm_run_message(nullptr), "No run object");
  EXPECT_EQ(kelm_run_bytes_read(nullptr), 0u);
  EXPECT_EQ(kelm_run_bytes_written(nullptr), 0u);
  EXPECT_EQ(kelm_run_bits_coded(nullptr), 0u);
  kelm_run_set_progress(nullptr, nullptr, nullptr);
  kelm_run_free(nullptr);
  kelm_free(nullptr);
  // Nothing to read is no fault: a null block of no bytes is empty input.
  EXPECT_EQ(kelm_compress_buffer(nullptr, 0, &dst, &dst_size), KELM_OK);
  EXPECT_EQ(dst_size, 2u);
  kelm_free(dst);
}

// A callback of a run calling the library again, on its own run or another,
// at one of its calls in the middle of the run. What the run's counters
// say from inside its callbacks is checked at every call.
struct Reentry {
  enum Where { READ, WRITE, PROGRESS };
  enum Action { SAME_COMPRESS, SAME_EXPAND, SAME_EXPAND_LIMITED, SAME_COMPRESS_NO_READ, SAME_FREE, SAME_PROGRESS_OFF,
                OTHER_COMPRESS, OTHER_EXPAND };
  kelm_run* run = nullptr;
  Where where = READ;
  Action action = SAME_COMPRESS;
  size_t on_call = 2;  // of the callbacks of that kind
  size_t calls = 0;
  MemorySource outer_source;
  MemorySink outer_sink;
  MemorySource inner_source;  // for the call made from inside
  MemorySink inner_sink;
  int inner_status = -1;
  bool acted = false;
  std::vector<std::string> wrong;  // what the counters said that they should not
};

void reentry_check(Reentry* r, Reentry::Where where) {
  const char* name = where == Reentry::READ ? "read" : where == Reentry::WRITE ? "write" : "progress";
  if (strcmp(kelm_run_message(r->run), "") != 0) r->wrong.push_back(std::string(name) + ": a message");
  if (kelm_run_bits_coded(r->run) != 0) r->wrong.push_back(std::string(name) + ": bits coded");
  if (kelm_run_bytes_read(r->run) != r->outer_source.at) r->wrong.push_back(std::string(name) + ": bytes read");
  if (kelm_run_bytes_written(r->run) != r->outer_sink.bytes.size())
    r->wrong.push_back(std::string(name) + ": bytes written");
  if (where != r->where || ++r->calls != r->on_call) return;
  r->acted = true;
  MemorySource* i = &r->inner_source;
  MemorySink* o = &r->inner_sink;
  switch (r->action) {
    case Reentry::SAME_COMPRESS:
      r->inner_status = kelm_run_compress(r->run, source_read, i, sink_write, o);
      break;
    case Reentry::SAME_EXPAND:
      r->inner_status = kelm_run_expand(r->run, source_read, i, sink_write, o);
      break;
    case Reentry::SAME_EXPAND_LIMITED:
      r->inner_status = kelm_run_expand_limited(r->run, source_read, i, sink_write, o, 10);
      break;
    case Reentry::SAME_COMPRESS_NO_READ:
      r->inner_status = kelm_run_compress(r->run, nullptr, nullptr, sink_write, o);
      break;
    case Reentry::SAME_FREE:
      kelm_run_free(r->run);
      break;
    case Reentry::SAME_PROGRESS_OFF:
      kelm_run_set_progress(r->run, nullptr, nullptr);
      break;
    case Reentry::OTHER_COMPRESS:
      r->inner_status = kelm_compress_stream(source_read, i, sink_write, o);
      break;
    case Reentry::OTHER_EXPAND:
      r->inner_status = kelm_expand_stream(source_read, i, sink_write, o);
      break;
  }
}

ptrdiff_t reentry_read(void* user, void* buffer, size_t capacity) {
  auto* r = static_cast<Reentry*>(user);
  reentry_check(r, Reentry::READ);
  return source_read(&r->outer_source, buffer, capacity);
}

int reentry_write(void* user, const void* data, size_t size) {
  auto* r = static_cast<Reentry*>(user);
  reentry_check(r, Reentry::WRITE);
  return sink_write(&r->outer_sink, data, size);
}

void reentry_progress(void* user, unsigned long long) { reentry_check(static_cast<Reentry*>(user), Reentry::PROGRESS); }

// A run is refused while it codes, from inside its own callbacks, and goes
// on to write what it would have written; freed there, it goes on and is
// freed when its call returns; its progress turned off there, it reports no
// more. Another run may code from inside a callback.
TEST(Api, ARunCalledFromItsOwnCallbacksRefusesAndGoesOn) {
  const Bytes text = make_text(300000, 11);
  const Bytes packed = compress_buffer(text).output;
  // The writes come in blocks of 64 KiB: compressing takes two at least.
  ASSERT_GT(packed.size(), 65536u);
  const Bytes small = make_text(5000, 12);
  const Bytes small_packed = compress_buffer(small).output;
  struct Case {
    const char* what;
    Direction direction;
    Reentry::Where where;
    Reentry::Action action;
    int inner_status;  // -1: the action gives none
  };
  const Case cases[] = {
      {"compressing, its progress compresses on it", COMPRESS, Reentry::PROGRESS, Reentry::SAME_COMPRESS,
       KELM_RUN_IN_USE},
      {"compressing, its read expands on it", COMPRESS, Reentry::READ, Reentry::SAME_EXPAND, KELM_RUN_IN_USE},
      {"compressing, its write expands on it with a limit", COMPRESS, Reentry::WRITE, Reentry::SAME_EXPAND_LIMITED,
       KELM_RUN_IN_USE},
      {"expanding, its progress compresses on it with no read", EXPAND, Reentry::PROGRESS,
       Reentry::SAME_COMPRESS_NO_READ, KELM_RUN_IN_USE},
      {"expanding, its write compresses on it", EXPAND, Reentry::WRITE, Reentry::SAME_COMPRESS, KELM_RUN_IN_USE},
      {"compressing, its progress frees it", COMPRESS, Reentry::PROGRESS, Reentry::SAME_FREE, -1},
      {"expanding, its read frees it", EXPAND, Reentry::READ, Reentry::SAME_FREE, -1},
      {"compressing, its progress turns itself off", COMPRESS, Reentry::PROGRESS, Reentry::SAME_PROGRESS_OFF, -1},
      {"compressing, its write compresses on another run", COMPRESS, Reentry::WRITE, Reentry::OTHER_COMPRESS,
       KELM_OK},
      {"expanding, its progress expands on another run", EXPAND, Reentry::PROGRESS, Reentry::OTHER_EXPAND, KELM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes& input = c.direction == COMPRESS ? text : packed;
    const Bytes& output = c.direction == COMPRESS ? packed : text;
    Reentry r;
    r.run = kelm_run_create();
    ASSERT_NE(r.run, nullptr);
    // A failed run first, so that its cause would show if it stood.
    MemorySource failing_source;
    failing_source.bytes = input;
    failing_source.fail_at = 0;
    MemorySink unused;
    ASSERT_EQ(kelm_run_compress(r.run, source_read, &failing_source, sink_write, &unused), KELM_READ_FAILED);

    r.where = c.where;
    r.action = c.action;
    r.outer_source.bytes = input;
    r.outer_source.chunk = 4096;
    bool inner_expands = c.action == Reentry::SAME_EXPAND || c.action == Reentry::SAME_EXPAND_LIMITED ||
                         c.action == Reentry::OTHER_EXPAND;
    r.inner_source.bytes = inner_expands ? small_packed : small;
    kelm_run_set_progress(r.run, reentry_progress, &r);
    int status = c.direction == COMPRESS ? kelm_run_compress(r.run, reentry_read, &r, reentry_write, &r)
                                         : kelm_run_expand(r.run, reentry_read, &r, reentry_write, &r);
    EXPECT_EQ(status, KELM_OK) << kelm_status_message(status);
    ASSERT_TRUE(r.acted) << r.calls << " calls";
    EXPECT_EQ(r.inner_status, c.inner_status) << kelm_status_message(r.inner_status);
    EXPECT_TRUE(r.wrong.empty()) << r.wrong.front() << ", and " << r.wrong.size() - 1 << " more";
    EXPECT_EQ(r.outer_sink.bytes, output);
    EXPECT_EQ(r.outer_source.calls_after_finish, 0);
    if (c.inner_status == KELM_OK) {
      EXPECT_EQ(r.inner_sink.bytes, inner_expands ? small : small_packed);
    } else {
      EXPECT_EQ(r.inner_source.calls, 0u);
      EXPECT_EQ(r.inner_sink.calls, 0u);
    }
    if (c.action == Reentry::SAME_PROGRESS_OFF) {
      EXPECT_EQ(r.calls, r.on_call) << "reports after it was turned off";
    }
    if (c.action == Reentry::SAME_FREE) continue;  // the call freed it as it returned
    EXPECT_STREQ(kelm_run_message(r.run), "");
    EXPECT_EQ(kelm_run_bytes_read(r.run), input.size());
    EXPECT_EQ(kelm_run_bytes_written(r.run), output.size());
    kelm_run_free(r.run);
  }
}

// A callback that breaks its contract fails the run: a read claiming more
// than the capacity it was given (coding what the buffer holds would be
// silent corruption), a write answering with a count as a POSIX write does.
// What was coded before is written, and the callback is not called again.
TEST(Api, ACallbackBreakingItsContractFailsTheRun) {
  const Bytes text = make_text(300000, 13);
  const Bytes packed = compress_buffer(text).output;
  ASSERT_FALSE(packed.empty());
  const size_t FIRST = 1;
  struct Case {
    const char* what;
    Direction direction;
    size_t chunk;           // bytes a read delivers, at most
    size_t overclaim_call;  // the read that claims more than its capacity
    size_t overclaim;
    size_t write_fails_on;  // the write that answers with its size
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"compressing, first read claims one byte more", COMPRESS, SIZE_MAX, FIRST, 1, SIZE_MAX, KELM_READ_FAILED,
       "Read returned more than its capacity"},
      {"compressing, fifth read of 4096 claims one more than its capacity", COMPRESS, 4096, 5, 1, SIZE_MAX,
       KELM_READ_FAILED, "Read returned more than its capacity"},
      {"compressing, third full read claims all a ptrdiff_t holds", COMPRESS, SIZE_MAX, 3, SIZE_MAX, SIZE_MAX,
       KELM_READ_FAILED, "Read returned more than its capacity"},
      {"compressing, the read at the end claims more", COMPRESS, SIZE_MAX, 6, 100, SIZE_MAX, KELM_READ_FAILED,
       "Read returned more than its capacity"},
      {"expanding, first read claims one byte more", EXPAND, SIZE_MAX, FIRST, 1, SIZE_MAX, KELM_READ_FAILED,
       "Read returned more than its capacity"},
      {"expanding, fourth read of 4096 claims 65536 more", EXPAND, 4096, 4, 65536, SIZE_MAX, KELM_READ_FAILED,
       "Read returned more than its capacity"},
      {"compressing, first write answers with its size", COMPRESS, SIZE_MAX, SIZE_MAX, 0, FIRST, KELM_WRITE_FAILED,
       "Error writing"},
      {"expanding, second write answers with its size", EXPAND, SIZE_MAX, SIZE_MAX, 0, 2, KELM_WRITE_FAILED,
       "Error writing"},
  };
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes& input = c.direction == COMPRESS ? text : packed;
    const Bytes& full = c.direction == COMPRESS ? packed : text;
    MemorySource source;
    source.bytes = input;
    source.chunk = c.chunk;
    source.overclaim_call = c.overclaim_call;
    source.overclaim = c.overclaim;
    MemorySink sink;
    sink.fail_call = c.write_fails_on;
    sink.fail_with_size = true;
    int status = c.direction == COMPRESS ? kelm_run_compress(run, source_read, &source, sink_write, &sink)
                                         : kelm_run_expand(run, source_read, &source, sink_write, &sink);
    EXPECT_EQ(status, c.status) << kelm_status_message(status);
    EXPECT_STREQ(kelm_run_message(run), c.message);
    if (c.overclaim_call != SIZE_MAX) {
      EXPECT_EQ(source.calls, c.overclaim_call) << "the lying read was never made";
    }
    if (c.write_fails_on != SIZE_MAX) {
      EXPECT_TRUE(sink.failed) << "the failing write was never made";
    }
    EXPECT_EQ(source.calls_after_finish, 0);
    EXPECT_EQ(sink.calls_after_failure, 0);
    // Only the bytes of the honest reads were taken, and what came of them
    // is the start of the true output.
    EXPECT_EQ(kelm_run_bytes_read(run), source.at);
    EXPECT_EQ(kelm_run_bytes_written(run), sink.bytes.size());
    EXPECT_TRUE(is_prefix(sink.bytes, full)) << sink.bytes.size() << " bytes written";
  }
  kelm_run_free(run);
}

}  // namespace
