// A compressed file that is cut short, has bits flipped or was never written
// by the compressor must end the expander in one of two ways: a normal end
// (every bit pattern decodes into some bytes), or the damage message. Never
// a crash, a hang, a write without end or any other failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/process.h"
#include "tests/support/harness.h"

namespace {

const char* const DAMAGED = "Damaged input file\n";

// How much a file can decode to. Every byte costs at least one found
// decision, whose weight is at most 254 of 255, so at least log2(255/254)
// bits: about 1/176 of a bit. With the 16 bits allowed past the end, a file
// of n bytes cannot honestly give more than about 176 * (8n + 16) bytes (a
// file of zeros comes close). Past this cap the harness fails the write.
size_t output_cap(size_t compressed_size) { return 180 * (8 * compressed_size + 16) + 1024; }

struct Tally {
  size_t ok = 0;
  size_t damaged = 0;
  size_t largest_output = 0;
};

void expect_clean_end(const Bytes& compressed, Tally* tally) {
  size_t cap = output_cap(compressed.size());
  CodecResult result = harness_expand(compressed, cap);
  if (result.ok) {
    tally->ok++;
  } else {
    EXPECT_EQ(result.message, DAMAGED);
    tally->damaged++;
  }
  EXPECT_LT(result.output.size(), cap);
  tally->largest_output = std::max(tally->largest_output, result.output.size());
}

Bytes compress(const Bytes& input) {
  CodecResult packed = harness_compress(input);
  EXPECT_TRUE(packed.ok) << packed.message;
  return packed.output;
}

TEST(Damaged, EveryTruncationEndsCleanly) {
  const std::string word = "abracadabra";
  const Bytes inputs[] = {Bytes(word.begin(), word.end()), make_text(1500, 21), make_text(3000, 22)};
  for (const Bytes& input : inputs) {
    Bytes compressed = compress(input);
    SCOPED_TRACE(::testing::Message() << input.size() << " bytes compressed to " << compressed.size());
    Tally tally;
    for (size_t length = 0; length < compressed.size(); length++) {
      SCOPED_TRACE(::testing::Message() << "cut to " << length);
      expect_clean_end(Bytes(compressed.begin(), compressed.begin() + long(length)), &tally);
    }
    CodecResult nothing = harness_expand({});
    EXPECT_TRUE(nothing.ok && nothing.output.empty()) << "an empty file expands to an empty file";
    printf("%zu bytes compressed to %zu: %zu cuts ended normally, %zu as damaged, largest output %zu\n", input.size(),
           compressed.size(), tally.ok, tally.damaged, tally.largest_output);
    CodecResult whole = harness_expand(compressed, output_cap(compressed.size()));
    ASSERT_TRUE(whole.ok) << whole.message;
    EXPECT_EQ(whole.output, input);
  }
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

TEST(Damaged, FlippedBitsEndCleanly) {
  Bytes compressed = compress(make_text(5000, 23));
  Tally tally;
  for (size_t bit : flip_positions(compressed.size() * 8, 300, 24)) {
    SCOPED_TRACE(::testing::Message() << "bit " << bit << " flipped");
    Bytes damaged = compressed;
    damaged[bit / 8] = uint8_t(damaged[bit / 8] ^ (1u << (bit % 8)));
    expect_clean_end(damaged, &tally);
  }
  printf("%zu flips ended normally, %zu as damaged, largest output %zu\n", tally.ok, tally.damaged,
         tally.largest_output);
  EXPECT_GT(tally.damaged, 0u);
}

TEST(Damaged, ForeignFilesEndCleanly) {
  std::vector<Bytes> files;
  for (uint32_t seed = 0; seed < 20; seed++) files.push_back(make_random(1 + seed * 97, 30 + seed));
  for (size_t size : {1, 2, 3, 100, 4000}) {
    files.push_back(Bytes(size, 0x00));
    files.push_back(Bytes(size, 0xFF));
  }
  std::string text = "This is plain text, never compressed.\n";
  files.push_back(Bytes(text.begin(), text.end()));
  Tally tally;
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(::testing::Message() << "file " << i << " of " << files[i].size() << " bytes");
    expect_clean_end(files[i], &tally);
  }
  printf("%zu foreign files ended normally, %zu as damaged, largest output %zu\n", tally.ok, tally.damaged,
         tally.largest_output);
}

// The program's side: the message on standard output, exit status 255, and
// the bytes restored before the damage was found stay in the output file.
TEST(Damaged, ExpanderProgramReportsDamageWithStatus255) {
  Bytes input = make_text(20000, 25);
  Bytes compressed = compress(input);
  Bytes cut(compressed.begin(), compressed.begin() + long(compressed.size() / 2));
  CodecResult in_process = harness_expand(cut, output_cap(cut.size()));
  ASSERT_FALSE(in_process.ok);
  ASSERT_EQ(in_process.message, DAMAGED);

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("cut.kelm"), cut));
  ProcessResult run = run_program("UnKelm", {"cut.kelm", "out"}, dir.path());
  ASSERT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out.rfind("Expanding cut.kelm to out\nUsing Dynamic Markov modeling\n", 0), 0u) << run.out;
  ASSERT_GE(run.out.size(), strlen(DAMAGED));
  EXPECT_EQ(run.out.substr(run.out.size() - strlen(DAMAGED)), DAMAGED);
  EXPECT_EQ(run.out.find("Restored"), std::string::npos);
  Bytes restored = read_file(dir.file("out"));
  EXPECT_EQ(restored, in_process.output);
  EXPECT_FALSE(restored.empty());
}

}  // namespace
