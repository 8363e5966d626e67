// Long runs that recycle the context table many times over: afterwards, and
// between bytes along the way, the tree, the suffix links, the reference
// queues, the pools and the touch tracking must still agree with each other.
#include <algorithm>
#include <cstdio>

#include "model/coding.h"
#include "stream/streams.h"
#include "tests/support/harness.h"
#include "tests/support/model_fixture.h"

using namespace kelm;

namespace {

// Text with typing noise (many new contexts cheaply), random bytes, repeats
// of earlier stretches with a few changes (long contexts), and runs over a
// two-letter alphabet (contexts with two symbols that keep growing), in a
// seeded mix.
Bytes make_mixed(size_t size, uint32_t seed) {
  Bytes out;
  out.reserve(size);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 3;
  auto next = [&state](uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t((state >> 33) % bound);
  };
  uint32_t piece = 0;
  while (out.size() < size) {
    size_t length = 512 + next(8192);
    uint32_t kind = next(8);
    if (kind < 5) {
      Bytes text = make_text(length, seed + piece);
      for (uint8_t& c : text) {
        uint32_t typo = next(200);
        if (typo < 4) c = uint8_t('a' + next(26));
        if (typo == 4) c = uint8_t(next(256));
      }
      out.insert(out.end(), text.begin(), text.end());
    } else if (kind == 5) {
      Bytes noise = make_random(length / 4, seed + piece);
      out.insert(out.end(), noise.begin(), noise.end());
    } else if (kind == 6) {
      if (out.size() > length) {
        size_t from = next(uint32_t(out.size() - length));
        for (size_t i = 0; i < length; i++) out.push_back(next(500) == 0 ? uint8_t(next(256)) : out[from + i]);
      }
    } else {
      for (size_t i = 0; i < length; i++) out.push_back(next(9) == 0 ? 'b' : 'a');
    }
    piece++;
  }
  out.resize(size);
  return out;
}

uint16_t highest_order() {
  uint16_t highest = 0;
  for (int32_t i = 0; i < run->contexts.records_used; i++) highest = std::max(highest, context_at(run, i)->order);
  return highest;
}

// The small build fills its table within a few hundred bytes and passes a
// chunk every 256; the product build needs a few hundred kilobytes to fill
// it. Sizes below are chosen to recycle the table many times in either.
constexpr bool SMALL_TABLE = CONTEXT_CAPACITY < 4096;

}  // namespace

TEST(ModelInvariants, SoundAfterAWholeRunThatRecyclesTheTable) {
  const size_t size = SMALL_TABLE ? 1000000 : 2000000;
  Bytes input = make_mixed(size, 11);
  CodecResult packed = harness_compress(input);
  ASSERT_TRUE(packed.ok) << packed.message;

  EXPECT_EQ(run->contexts.records_used, CONTEXT_CAPACITY);
  EXPECT_EQ(run->history.length, size);
  // Eviction has worked through whole chunks, so the table was recycled far
  // beyond its size.
  EXPECT_GT(run->history.oldest_chunk, 1);
  EXPECT_MODEL_SOUND();
  printf("history chunks %u, oldest with references %u, highest order %u\n", unsigned(run->history.chunk_count),
         unsigned(run->history.oldest_chunk), unsigned(highest_order()));
  run_clear_model(run);
}

static int discard(void*, const void*, size_t) { return 0; }

// The compressor's own byte step, with the model checked between bytes: in
// the small build after every byte, in the product build at intervals.
TEST(ModelInvariants, SoundBetweenBytesWhileTheTableFillsAndRecycles) {
  const size_t size = SMALL_TABLE ? 50000 : 800000;
  const size_t interval = SMALL_TABLE ? 1 : 100000;
  Bytes input = make_mixed(size, 29);

  streams_start(&run->streams, nullptr, nullptr, discard, nullptr);
  coding_start(run);

  size_t checks = 0;
  bool full_seen = false;
  for (size_t i = 0; i < input.size(); i++) {
    coding_encode_byte(run, input[i]);
    if ((i + 1) % interval == 0 || (!full_seen && run->contexts.records_used == CONTEXT_CAPACITY)) {
      full_seen = full_seen || run->contexts.records_used == CONTEXT_CAPACITY;
      std::vector<std::string> faults = model_faults();
      checks++;
      ASSERT_TRUE(faults.empty()) << "after byte " << i << ":\n" << faults_text(faults);
    }
  }
  coding_encode_end(run);
  bits_finish(&run->streams);

  EXPECT_TRUE(full_seen);
  EXPECT_GT(run->history.oldest_chunk, 0);
  EXPECT_MODEL_SOUND();
  printf("%zu checks, history chunks %u, oldest with references %u\n", checks, unsigned(run->history.chunk_count),
         unsigned(run->history.oldest_chunk));
  run_clear_model(run);
}
