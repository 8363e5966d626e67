// Compressing and expanding in-process gives back every input exactly: edge
// sizes, every byte value, skewed and repetitive data, incompressible data,
// a long mixed input that makes the table recycle its records over many
// history chunks, and the corpus.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_run.h"
#include "model/context.h"
#include "model/history.h"
#include "model/limits.h"
#include "tests/support/harness.h"

using namespace kelm;

namespace {

// The expander may write at most one byte more than the input: a decoder
// that runs on past the end fails on the cap instead of filling the disk.
// `after_compress` may look at the model the compressor left behind.
void expect_round_trip(const Bytes& input, const std::function<void()>& after_compress = {}) {
  CodecResult packed = harness_compress(input);
  ASSERT_TRUE(packed.ok) << packed.message;
  if (after_compress) after_compress();
  CodecResult restored = harness_expand(packed.output, input.size() + 1);
  ASSERT_TRUE(restored.ok) << restored.message << " after " << restored.output.size() << " of " << input.size()
                           << " bytes";
  ASSERT_EQ(restored.output.size(), input.size());
  // Not EXPECT_EQ on the vectors: a failure would print megabytes.
  auto mismatch = std::mismatch(input.begin(), input.end(), restored.output.begin());
  EXPECT_TRUE(mismatch.first == input.end()) << "first difference at byte " << (mismatch.first - input.begin());
}

Bytes repeat(const Bytes& block, size_t times) {
  Bytes bytes;
  bytes.reserve(block.size() * times);
  for (size_t i = 0; i < times; i++) bytes.insert(bytes.end(), block.begin(), block.end());
  return bytes;
}

Bytes period3(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = "xyz"[i % 3];
  return bytes;
}

void append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }

struct Case {
  const char* name;
  std::function<Bytes()> make;
};

TEST(RoundTrip, EdgeSizesAndShapesOfData) {
  const Case cases[] = {
      {"empty", [] { return Bytes{}; }},
      {"one byte 0x00", [] { return Bytes{0x00}; }},
      {"one byte 0xFF", [] { return Bytes{0xFF}; }},
      {"two equal bytes", [] { return Bytes{'q', 'q'}; }},
      {"every byte value up and down",
       [] {
         Bytes bytes;
         for (int i = 0; i < 256; i++) bytes.push_back(uint8_t(i));
         for (int i = 255; i >= 0; i--) bytes.push_back(uint8_t(i));
         return bytes;
       }},
      {"every byte value, each run 300 long (counts saturate)",
       [] {
         Bytes bytes;
         for (int i = 0; i < 256; i++) bytes.insert(bytes.end(), 300, uint8_t(i));
         return bytes;
       }},
      {"2 MB of one byte", [] { return Bytes(2u << 20, 0x5A); }},
      {"period-3 pattern, 300 KB", [] { return period3(300000); }},
      {"text, 400 KB", [] { return make_text(400000, 11); }},
      {"50 KB block of text repeated 20 times", [] { return repeat(make_text(50000, 12), 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_round_trip(c.make());
  }
}

// Every byte of random data makes new contexts: a megabyte of it goes through
// the product table several times over.
TEST(RoundTrip, RandomMegabyte) {
  expect_round_trip(make_random(1u << 20, 13), [] { EXPECT_EQ(run->contexts.records_used, CONTEXT_CAPACITY); });
}

// Text, incompressible stretches, runs and repeats in turn: the table fills
// early and from then on every new context takes over the record of the
// oldest one, while the history grows over many chunks. The small build
// recycles its 64 records thousands of times here; the product build needs
// a larger input (1.7 MB) to recycle its table once or twice.
TEST(RoundTrip, RecyclesTheTableAcrossManyChunks) {
  const size_t scale = CONTEXT_CAPACITY >= 131072 ? 6 : 1;
  Bytes input;
  for (uint32_t round = 0; round < 4; round++) {
    append(&input, make_text(60000 * scale, 100 + round));
    append(&input, make_random(6000 * scale, 200 + round));
    append(&input, Bytes(3000 * scale, uint8_t('a' + round)));
    append(&input, repeat(make_text(1000 * scale, 300 + round), 3));
  }
  expect_round_trip(input, [] {
    // The recycling really happened.
    EXPECT_EQ(run->contexts.records_used, CONTEXT_CAPACITY);
    EXPECT_GE(run->history.chunk_count, 16);
    EXPECT_GE(run->history.oldest_chunk, 4) << "eviction never moved past the first chunks";
  });
}

TEST(RoundTrip, CorpusFiles) {
  std::string dir = corpus_dir();
  if (dir.empty()) GTEST_SKIP() << "no corpus in this clone";
  std::vector<std::string> names;
  if (DIR* listing = opendir(dir.c_str())) {
    while (dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    expect_round_trip(read_file(dir + "/" + name));
  }
}

}  // namespace
