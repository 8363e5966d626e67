// Inputs longer than the history holds: the byte that finds the history full
// is coded by the model that has seen the bytes before it, and from the next
// byte on both sides go on with a fresh model, as at the start of a file,
// while the coder carries on. An input that ends at the limit codes as it
// always has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/run_coding.h"
#include "model/coding.h"
#include "model/history.h"
#include "model/memory.h"
#include "model/run.h"
#include "stream/failure.h"
#include "stream/streams.h"
#include "tests/support/harness.h"
#include "tests/support/model_fixture.h"
#include "tests/support/process.h"
#include "tests/support/stream_fixture.h"

using namespace kelm;

namespace {

// A history that already holds every chunk but the last, as after a long
// run, with only the newest chunks keeping their bytes: `left` more
// bytes fill it.
// Nothing in the model refers to those chunks, so the run goes on as if it
// had coded them.
void history_fill_all_but_last_chunk() {
  history_reset(run);  // the chunks the run kept from its last model
  run->history.chunks = static_cast<HistoryChunk*>(calloc(MAX_CHUNKS, sizeof(HistoryChunk)));
  ASSERT_NE(run->history.chunks, nullptr);
  for (uint32_t chunk = 0; chunk + 1 < MAX_CHUNKS; chunk++) refqueue_init(&run->history.chunks[chunk].refs);
  // The newest chunks started hold their blocks.
  for (uint32_t chunk = MAX_CHUNKS - 1 - HELD_CHUNKS; chunk < MAX_CHUNKS - 1; chunk++) {
    run->history.chunks[chunk].bytes = static_cast<uint8_t*>(memory_alloc(run, MEMORY_HISTORY_BYTES, CHUNK_SIZE));
    ASSERT_NE(run->history.chunks[chunk].bytes, nullptr);
  }
  run->history.chunk_count = MAX_CHUNKS - 1;
  run->history.length = (MAX_CHUNKS - 1) << CHUNK_BITS;
}
constexpr size_t LEFT = CHUNK_SIZE;  // bytes until the history is full

// The two loops of the library, byte by byte, on a run whose history starts
// nearly full (or, with `fresh`, empty).
Bytes compress_near_limit(const Bytes& input, bool fresh = false) {
  MemorySink packed;
  streams_start(&run->streams, nullptr, nullptr, MemorySink::write, &packed);
  coding_start(run);
  if (!fresh) history_fill_all_but_last_chunk();
  for (uint8_t byte : input) coding_encode_byte(run, byte);
  coding_encode_end(run);
  bits_finish(&run->streams);
  return packed.bytes;
}

Bytes expand_near_limit(const Bytes& packed) {
  MemorySource source{packed};
  Bytes restored;
  streams_start(&run->streams, MemorySource::read, &source, nullptr, nullptr);
  coding_start(run);
  history_fill_all_but_last_chunk();
  decoder_start(&run->coder, &run->streams);
  try {
    for (int byte = coding_decode_byte(run); byte >= 0; byte = coding_decode_byte(run)) restored.push_back(uint8_t(byte));
  } catch (const RunFailure& failure) {
    ADD_FAILURE() << failure.message;
  }
  return restored;
}

// What a model has learned: enough to tell a restarted model from one that
// kept a byte it should not have, or lost one.
struct ModelPicture {
  uint32_t length;
  int32_t records_used;
  std::vector<uint8_t> escapes;
  std::vector<std::string> records;
  std::vector<uint8_t> tail;  // the newest bytes of the history
};

ModelPicture picture() {
  ModelPicture p{run->history.length, run->contexts.records_used, {}, {}, {}};
  p.escapes.assign(run->escape_table.counts, run->escape_table.counts + ESCAPE_TABLE_BYTES);
  for (int32_t i = 0; i < run->contexts.records_used; i++) {
    const ContextRecord* r = context_at(run, i);
    p.records.push_back(string_of(r) + "/" + std::to_string(r->total) + "/" + std::to_string(r->max_count) + "/" +
                        std::to_string(r->last_symbol));
  }
  uint32_t first = p.length > 4096 ? p.length - 4096 : 0;
  while (first < p.length && !history_holds(run, first)) first++;  // only the newest chunks keep their bytes
  for (uint32_t pos = first; pos < p.length; pos++) p.tail.push_back(history_byte(run, pos));
  return p;
}

bool operator==(const ModelPicture& a, const ModelPicture& b) {
  return a.length == b.length && a.records_used == b.records_used && a.escapes == b.escapes &&
         a.records == b.records && a.tail == b.tail;
}

class HistoryLimit : public ::testing::Test {
 protected:
  void TearDown() override { run_clear_model(run); }
};

// Around the limit, in every build: a byte short of it, at it, a byte past
// it and well past it. Each restores; the model restarts only past the
// limit, and then it is exactly the model of a file made of the bytes after
// the one that found the history full.
TEST_F(HistoryLimit, TheModelStartsAfreshOnlyPastTheLimit) {
  const Bytes text = make_text(LEFT + 6000, 41);
  const struct {
    size_t size;
    bool restarts;
  } cases[] = {{LEFT - 1, false}, {LEFT, false}, {LEFT + 1, true}, {LEFT + 2, true}, {LEFT + 6000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("LEFT + " + std::to_string(int64_t(c.size) - int64_t(LEFT)));
    Bytes input(text.begin(), text.begin() + ptrdiff_t(c.size));
    Bytes packed = compress_near_limit(input);
    if (!c.restarts) {
      EXPECT_EQ(run->history.length, HISTORY_CAPACITY - LEFT + c.size) << "a model that never filled restarted";
    } else {
      ModelPicture restarted = picture();
      EXPECT_MODEL_SOUND();
      compress_near_limit(Bytes(input.begin() + ptrdiff_t(LEFT + 1), input.end()), true);
      EXPECT_TRUE(restarted == picture()) << "the model after the limit is not that of a fresh start";
    }
    EXPECT_EQ(expand_near_limit(packed), input);
  }
}

// The run that met the limit keeps its blocks for its next input, the
// chunks of the model before the restart among them: that input codes as
// on a run made for it, both ways.
TEST_F(HistoryLimit, TheRunCodesItsNextInputAsANewRun) {
  compress_near_limit(make_text(LEFT + 6000, 42));
  const Bytes next = make_text(30000, 44);
  CodecResult kept = harness_compress(next);
  ASSERT_TRUE(kept.ok) << kept.message;
  ::Run* fresh = run_new();
  ASSERT_NE(fresh, nullptr);
  MemorySource source{next};
  MemorySink sink;
  RunOutcome outcome = run_compress(fresh, MemorySource::read, &source, MemorySink::write, &sink);
  run_delete(fresh);
  ASSERT_EQ(outcome.status, KELM_OK) << outcome.message;
  EXPECT_TRUE(kept.output == sink.bytes);
  compress_near_limit(make_text(LEFT + 6000, 45));
  CodecResult restored = harness_expand(kept.output);
  ASSERT_TRUE(restored.ok) << restored.message;
  EXPECT_TRUE(restored.output == next);
}

// The limit for real, with the small build's 256-byte chunks (about 16 MB):
// inputs of one limit give or take a byte, and of two and three limits,
// round trip in process.
class HistoryLimits : public ::testing::TestWithParam<int64_t> {};

TEST_P(HistoryLimits, RoundTrip) {
  if (CHUNK_BITS > 8) GTEST_SKIP() << "needs a build with chunks of at most 256 bytes; the full-size limit is 4 GiB";
  Bytes input = make_text(size_t(GetParam()), 43);
  CodecResult packed = harness_compress(input);
  ASSERT_TRUE(packed.ok) << packed.message;
  CodecResult restored = harness_expand(packed.output);
  ASSERT_TRUE(restored.ok) << restored.message;
  EXPECT_TRUE(restored.output == input);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HistoryLimits,
                         ::testing::Values(int64_t(HISTORY_CAPACITY) - 1, int64_t(HISTORY_CAPACITY),
                                           int64_t(HISTORY_CAPACITY) + 1, 2 * int64_t(HISTORY_CAPACITY) + 777,
                                           3 * int64_t(HISTORY_CAPACITY)));

// The programs take such an input too, from a file and from a pipe: nothing
// refuses it up front any more.
TEST(HistoryLimitPrograms, AnInputPastTheLimitRoundTrips) {
  if (CHUNK_BITS > 8) GTEST_SKIP() << "needs a build with chunks of at most 256 bytes; the full-size limit is 4 GiB";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Bytes input = make_text(size_t(HISTORY_CAPACITY) + 1000, 47);
  ASSERT_TRUE(write_file(dir.file("in"), input));
  ProcessResult packed = run_program("Kelm", {"in", "in.kelm"}, dir.path());
  ASSERT_TRUE(packed.exited && packed.status == 0) << packed.out;
  ProcessResult piped =
      run_process("/bin/sh", {"sh", "-c", "cat in | exec " + program_path("Kelm") + " /dev/stdin piped.kelm"}, dir.path());
  ASSERT_TRUE(piped.exited && piped.status == 0) << piped.out;
  EXPECT_TRUE(read_file(dir.file("piped.kelm")) == read_file(dir.file("in.kelm")));
  ProcessResult restored = run_program("UnKelm", {"in.kelm", "back"}, dir.path());
  ASSERT_TRUE(restored.exited && restored.status == 0) << restored.out;
  EXPECT_TRUE(read_file(dir.file("back")) == input);
}

}  // namespace
