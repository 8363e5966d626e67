// Damaged compressed files of every common kind: cut short at every byte,
// single bits flipped, bytes replaced, garbage appended, empty and random
// files. The expander may end well or say the input is damaged, never
// anything else; what it restores before the first damaged bit is the
// original; and it never writes more than expansion_bound() bytes.
//
// The bound (fuzz/expansion_bound.h): a file of n bytes restores at most
// floor(8n / log2(255/254)) + 1 = about 1411.26 n + 1 bytes. Each byte
// written costs at least one found decision worth log2(255/254) bits, and
// the expander starts no byte after it has read more than 16 bits past the
// end. Measured: 100 zero bytes restore 134213 bytes (1342 per byte, 95% of
// the bound), the most of any input tried; random files restore a few
// bytes per byte at most.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_run.h"
#include "fuzz/expansion_bound.h"
#include "model/coding.h"
#include "stream/streams.h"
#include "tests/support/harness.h"

using namespace kelm;

namespace {

// Bits the decoder has taken from the file so far, look-ahead included.
uint64_t bits_consumed() {
  return 8 * run->streams.read_count - uint64_t(run->streams.bit_count) + run->streams.bits_past_end;
}

// after_byte[k]: bits read once byte k of the intact file was decoded. A
// copy of the file that agrees with it on its first d bits restores bytes
// 0 .. k exactly whenever after_byte[k] <= d.
std::vector<uint64_t> bits_after_each_byte(const Bytes& compressed) {
  std::vector<uint64_t> after_byte;
  // An intact file: IntactSamplesRoundTrip checks its end.
  harness_expand_watched(compressed, [&](uint8_t) { after_byte.push_back(bits_consumed()); });
  return after_byte;
}

// The compressed files under test: a small corpus file when the corpus is
// here, else a generated text of about the same size; a short word; and
// generated texts of a few sizes.
struct Sample {
  std::string name;
  Bytes original;
  Bytes compressed;
  std::vector<uint64_t> marks;
};

enum SampleId { SMALL_FILE, WORD, TEXT_1500, TEXT_3000, TEXT_5000, SAMPLE_COUNT };

Sample make_sample(const std::string& name, const Bytes& original) {
  Sample s;
  s.name = name;
  s.original = original;
  s.compressed = harness_compress(original).output;
  s.marks = bits_after_each_byte(s.compressed);
  return s;
}

const Sample& sample(SampleId id) {
  static const std::vector<Sample> made = [] {
    std::string dir = corpus_dir();
    const std::string word = "abracadabra";
    std::vector<Sample> all;
    all.push_back(dir.empty() ? make_sample("text of 3700 bytes", make_text(3700, 11))
                              : make_sample("grammar.lsp", read_file(dir + "/grammar.lsp")));
    all.push_back(make_sample(word, Bytes(word.begin(), word.end())));
    all.push_back(make_sample("text of 1500 bytes", make_text(1500, 21)));
    all.push_back(make_sample("text of 3000 bytes", make_text(3000, 22)));
    all.push_back(make_sample("text of 5000 bytes", make_text(5000, 23)));
    return all;
  }();
  return made[id];
}

// Checks one damaged file whose first `intact_bits` bits are those of the
// sample's compressed file; returns false after the first failed check.
// Counts the files that end as damaged in *damaged_count, when given.
bool check_damaged(const Sample& s, const Bytes& damaged, uint64_t intact_bits, const std::string& what,
                   size_t* damaged_count = nullptr) {
  size_t bound = expansion_bound(damaged.size());
  CodecResult result = harness_expand(damaged, bound + 1);
  bool ended_right = result.ok || result.message == DAMAGED_INPUT_MESSAGE;
  EXPECT_TRUE(ended_right) << s.name << ", " << what << ": ended with \"" << result.message << "\"";
  EXPECT_LE(result.output.size(), bound) << s.name << ", " << what;
  size_t exact = size_t(std::upper_bound(s.marks.begin(), s.marks.end(), intact_bits) - s.marks.begin());
  bool prefix_kept = result.output.size() >= exact &&
                     std::equal(s.original.begin(), s.original.begin() + ptrdiff_t(exact), result.output.begin());
  EXPECT_TRUE(prefix_kept) << s.name << ", " << what << ": the first " << exact
                           << " bytes decided before the damage changed (" << result.output.size()
                           << " bytes restored)";
  if (damaged_count != nullptr && !result.ok) ++*damaged_count;
  return ended_right && result.output.size() <= bound && prefix_kept;
}

int lowest_bit(uint8_t x) {
  int bit = 0;
  while (((x >> bit) & 1) == 0) bit++;
  return bit;
}

Bytes flip_bit(const Bytes& bytes, size_t bit) {
  Bytes flipped = bytes;
  flipped[bit / 8] = uint8_t(flipped[bit / 8] ^ (1u << (bit % 8)));
  return flipped;
}

// Seeded positions, so that a failure names a case that can be replayed.
std::vector<size_t> flip_positions(size_t bits, size_t count, uint32_t seed) {
  Bytes noise = make_random(count * 4, seed);
  std::vector<size_t> positions;
  for (size_t i = 0; i < count; i++) {
    uint32_t value = uint32_t(noise[4 * i]) << 24 | uint32_t(noise[4 * i + 1]) << 16 |
                     uint32_t(noise[4 * i + 2]) << 8 | uint32_t(noise[4 * i + 3]);
    positions.push_back(value % bits);
  }
  return positions;
}

TEST(DamagedInput, IntactSamplesRoundTrip) {
  ASSERT_GT(sample(SMALL_FILE).compressed.size(), 100u);
  for (int id = 0; id < SAMPLE_COUNT; id++) {
    const Sample& s = sample(SampleId(id));
    SCOPED_TRACE(s.name);
    CodecResult restored = harness_expand(s.compressed);
    ASSERT_TRUE(restored.ok) << restored.message;
    EXPECT_EQ(restored.output, s.original);
    ASSERT_EQ(s.marks.size(), s.original.size());
    EXPECT_TRUE(std::is_sorted(s.marks.begin(), s.marks.end()));
  }
}

TEST(DamagedInput, EveryTruncation) {
  for (SampleId id : {SMALL_FILE, WORD, TEXT_1500, TEXT_3000}) {
    const Sample& s = sample(id);
    for (size_t length = 0; length < s.compressed.size(); length++) {
      Bytes cut(s.compressed.begin(), s.compressed.begin() + ptrdiff_t(length));
      if (!check_damaged(s, cut, 8 * length, "cut to " + std::to_string(length) + " bytes")) break;
    }
  }
}

TEST(DamagedInput, SeededBitFlipsAndByteReplacements) {
  const Sample& s = sample(SMALL_FILE);
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> position(0, s.compressed.size() - 1);
  for (int trial = 0; trial < 1500; trial++) {
    size_t at = position(random);
    int bit = int(random() % 8);
    std::string what = "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped";
    if (!check_damaged(s, flip_bit(s.compressed, 8 * at + size_t(bit)), 8 * at + uint64_t(bit), what)) return;
  }
  for (int trial = 0; trial < 700; trial++) {
    Bytes replaced = s.compressed;
    size_t at = position(random);
    uint8_t value = uint8_t(random() % 255 + 1);
    value = uint8_t(replaced[at] ^ value);  // never the byte that was there
    uint8_t old = replaced[at];
    replaced[at] = value;
    std::string what = "byte " + std::to_string(at) + " replaced by " + std::to_string(value);
    if (!check_damaged(s, replaced, 8 * at + uint64_t(lowest_bit(uint8_t(old ^ value))), what)) return;
  }
}

// A flipped bit is not always noticed (the decoder then restores other
// bytes and ends well), but among many some must be.
TEST(DamagedInput, SeededBitFlipsInALongerText) {
  const Sample& s = sample(TEXT_5000);
  size_t damaged = 0;
  for (size_t bit : flip_positions(s.compressed.size() * 8, 300, 24)) {
    if (!check_damaged(s, flip_bit(s.compressed, bit), bit, "bit " + std::to_string(bit) + " flipped", &damaged)) {
      return;
    }
  }
  EXPECT_GT(damaged, 0u);
}

// The closing bits of a compressed file pick a quarter of the code space
// inside the final interval, so whatever follows them cannot change a
// single decision: the whole file is restored, and it ends well.
TEST(DamagedInput, AppendedGarbageChangesNothing) {
  const Sample& s = sample(SMALL_FILE);
  std::vector<Bytes> tails = {Bytes(1, 0x00), Bytes(1, 0xFF), Bytes(3, 0xFF), Bytes(64, 0x00), Bytes(64, 0xFF)};
  for (uint32_t seed = 1; seed <= 20; seed++) tails.push_back(make_random(seed * 37 % 1000 + 1, seed));
  for (const Bytes& tail : tails) {
    Bytes longer = s.compressed;
    longer.insert(longer.end(), tail.begin(), tail.end());
    size_t bound = expansion_bound(longer.size());
    CodecResult result = harness_expand(longer, bound + 1);
    EXPECT_TRUE(result.ok) << tail.size() << " bytes appended: " << result.message;
    EXPECT_LE(result.output.size(), bound);
    EXPECT_EQ(result.output, s.original) << tail.size() << " bytes appended";
  }
}

TEST(DamagedInput, EmptyFileRestoresNothing) {
  CodecResult result = harness_expand({});
  EXPECT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(result.output.empty());
}

// Files that never came from the compressor; the runs of zero bytes come
// within 5% of the bound.
TEST(DamagedInput, ForeignFilesStayWithinTheBound) {
  std::vector<Bytes> files;
  for (uint32_t seed = 1; seed <= 300; seed++) files.push_back(make_random(seed % 97 + 1, seed));
  for (uint32_t seed = 1; seed <= 5; seed++) files.push_back(make_random(4096, 1000 + seed));
  for (uint32_t seed = 0; seed < 20; seed++) files.push_back(make_random(1 + seed * 97, 30 + seed));
  for (size_t size : {1, 2, 3, 16, 100, 4000}) {
    files.push_back(Bytes(size, 0x00));
    files.push_back(Bytes(size, 0xFF));
  }
  files.push_back(make_text(2000, 12));
  const std::string line = "This is plain text, never compressed.\n";
  files.push_back(Bytes(line.begin(), line.end()));
  for (const Bytes& file : files) {
    size_t bound = expansion_bound(file.size());
    CodecResult result = harness_expand(file, bound + 1);
    EXPECT_TRUE(result.ok || result.message == DAMAGED_INPUT_MESSAGE)
        << file.size() << "-byte file ended with \"" << result.message << "\"";
    EXPECT_LE(result.output.size(), bound) << file.size() << "-byte file";
  }
}

}  // namespace
