// The coder's arithmetic is the compressed format: the worked examples pin
// the exact bits, and the round trip shows that the decoder lands inside
// every decision the encoder made, whatever the counts.
#include <random>

#include "stream/arith_coder.h"
#include "tests/support/stream_fixture.h"

using namespace kelm;

namespace {

struct Decision {
  uint16_t low_count, high_count, total;
};

std::string coder_text(const CoderState& s) {
  char text[96];
  snprintf(text, sizeof text, "low %04X high %04X code %04X range %X underflow %d", s.low, s.high, s.code,
           unsigned(s.range), int(s.underflow));
  return text;
}

// What holds after every renormalisation, on both sides.
::testing::AssertionResult settled(const CoderState& s, bool decoder) {
  bool ok = s.low < CODER_HALF && s.high >= CODER_HALF && !(s.low >= CODER_QUARTER && s.high < 0xC000) &&
            s.range == uint32_t(s.high) - s.low + 1 && (!decoder || (s.low <= s.code && s.code <= s.high));
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << coder_text(s);
}

class CoderTest : public StreamsTest {
 protected:
  // Encodes the decisions into a memory file; the state after the last
  // renormalisation, before the closing bits, goes to *last.
  Bytes encode(const std::vector<Decision>& decisions, CoderState* last = nullptr, int32_t* max_underflow = nullptr) {
    MemorySink sink;
    start(nullptr, &sink);
    CoderState state;
    coder_init(&state);
    for (const Decision& d : decisions) {
      coder_narrow(&state, d.low_count, d.high_count, d.total);
      encoder_renormalise(&state, s);
      EXPECT_TRUE(settled(state, false));
      if (max_underflow != nullptr) *max_underflow = std::max(*max_underflow, state.underflow);
    }
    if (last != nullptr) *last = state;
    encoder_finish(&state, s);
    bits_finish(s);
    return sink.bytes;
  }
};

TEST_F(CoderTest, WorkedExamplesPutTheirExactBits) {
  const struct {
    const char* what;
    std::vector<Decision> decisions;
    Bytes file;
  } cases[] = {
      {"upper half", {{1, 2, 2}}, {0x05}},
      {"middle half, one pending bit", {{1, 3, 4}}, {0x06}},
      {"pending bit settled by the next decision", {{1, 3, 4}, {0, 1, 2}}, {0x0A}},
      {"four decisions", {{0, 1, 2}, {1, 3, 4}, {0, 1, 2}, {3, 4, 4}}, {0x5C}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode(c.decisions), c.file);
  }
}

TEST_F(CoderTest, TheStraddleStepCountsAPendingBitAndWidensTheInterval) {
  MemorySink sink;
  start(nullptr, &sink);
  CoderState state;
  coder_init(&state);
  coder_narrow(&state, 1, 3, 4);
  EXPECT_EQ(state.low, 0x4000);
  EXPECT_EQ(state.high, 0xBFFF);
  encoder_renormalise(&state, s);
  EXPECT_EQ(state.underflow, 1);
  EXPECT_EQ(state.low, 0);
  EXPECT_EQ(state.high, 0xFFFF);
  EXPECT_EQ(state.range, 0x10000u);
  EXPECT_EQ(bits_written(s), 0u) << "no bit may be put yet";
  bits_finish(s);
  EXPECT_TRUE(sink.bytes.empty());
}

TEST_F(CoderTest, NarrowMovesOnlyTheEndsItMust) {
  const struct {
    const char* what;
    uint16_t low, high;
    uint16_t low_count, high_count, total;
    uint16_t new_low, new_high;
  } cases[] = {
      {"high_count == total keeps high", 0x0000, 0xFFFF, 1, 2, 2, 0x8000, 0xFFFF},
      {"low_count 0 keeps low", 0x0000, 0xFFFF, 0, 1, 2, 0x0000, 0x7FFF},
      // range 0xE001: 3 * 0xE001 / 7 = 0x6000, truncated
      {"both ends, high_count == total", 0x1000, 0xF000, 3, 7, 7, 0x7000, 0xF000},
      {"both ends, low_count 0", 0x1000, 0xF000, 0, 3, 7, 0x1000, 0x6FFF},
      // 0x2000 * 0xE001 / 0x4001 = 0x6FFE, 0x3000 * 0xE001 / 0x4001 = 0xA7FE, both truncated
      {"largest total", 0x1000, 0xF000, 0x2000, 0x3000, 0x4001, 0x7FFE, 0xB7FD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoderState state;
    coder_init(&state);
    state.low = c.low;
    state.high = c.high;
    state.range = uint32_t(c.high) - c.low + 1;
    coder_narrow(&state, c.low_count, c.high_count, c.total);
    EXPECT_EQ(state.low, c.new_low);
    EXPECT_EQ(state.high, c.new_high);
    EXPECT_EQ(state.range, uint32_t(c.high) - c.low + 1) << "only the renormalisation recomputes the range";
  }
}

TEST_F(CoderTest, DecoderStartTakesTheFirstBitAsTheTopAndFillsMissingBitsWithOnes) {
  const struct {
    const char* what;
    Bytes file;
    uint16_t code;
  } cases[] = {
      {"0x01 0x80", {0x01, 0x80}, 0x8001},
      {"one byte 0x05", {0x05}, 0xFFFF},
      {"empty file", {}, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source{c.file};
    start(&source, nullptr);
    CoderState state;
    coder_init(&state);
    decoder_start(&state, s);
    EXPECT_EQ(state.code, c.code);
    EXPECT_EQ(s->bits_past_end, 16 - 8 * c.file.size());
    if (c.code == 0xFFFF) {
      EXPECT_EQ(decoder_target(&state, 2), 1u);
    }
  }
}

// Random decisions of every width, from the smallest total to the coder's
// limit, encoded and decoded back one by one. Some sequences keep choosing
// the middle of the interval, so that long runs of pending bits occur.
TEST_F(CoderTest, EveryDecisionDecodesInsideItsOwnPart) {
  std::mt19937 random(20240611);
  auto uniform = [&random](uint32_t lo, uint32_t hi) { return lo + uint32_t(random() % (hi - lo + 1)); };
  int checked = 0, too_short = 0;
  int32_t max_underflow = 0;
  const int sequences = 3000;
  for (int n = 0; n < sequences; n++) {
    bool middle = n % 5 == 0;
    std::vector<Decision> decisions(uniform(1, 200));
    for (Decision& d : decisions) {
      uint32_t total = random() % 4 == 0 ? uniform(1, 8) : uniform(1, CODER_MIN_RANGE);
      uint32_t low, high;
      if (middle && total >= 4) {
        low = total / 4 + uniform(0, 1);
        high = total - total / 4;
      } else {
        low = uniform(0, total - 1);
        high = uniform(low + 1, total);
        if (random() % 8 == 0) high = low + 1;  // the narrowest part: many bits at once
      }
      d = {uint16_t(low), uint16_t(high), uint16_t(total)};
    }
    Bytes file = encode(decisions, nullptr, &max_underflow);
    if (HasFailure()) return;
    if (file.size() < 2) {  // the decoder's first 16 bits need two bytes
      too_short++;
      continue;
    }

    // The compressed stream comes in pieces of 1 to 7 bytes, as a pipe may
    // deliver it.
    MemorySource source{file, size_t(1 + n % 7)};
    start(&source, nullptr);
    CoderState state;
    coder_init(&state);
    decoder_start(&state, s);
    for (size_t i = 0; i < decisions.size(); i++) {
      const Decision& d = decisions[i];
      uint32_t t = decoder_target(&state, d.total);
      ASSERT_TRUE(t >= d.low_count && t < d.high_count)
          << "sequence " << n << " decision " << i << " (" << d.low_count << ", " << d.high_count << ", " << d.total
          << ") got t " << t << " at " << coder_text(state);
      coder_narrow(&state, d.low_count, d.high_count, d.total);
      decoder_renormalise(&state, s);
      ASSERT_TRUE(settled(state, true)) << "sequence " << n << " decision " << i;
    }
    // 16 bits of look-ahead, less the 2 closing bits that are always real.
    EXPECT_LE(s->bits_past_end, 14u) << "sequence " << n;
    checked++;
  }
  EXPECT_GT(checked, sequences * 9 / 10) << too_short << " sequences gave less than two bytes";
  EXPECT_GE(max_underflow, 8) << "the middle sequences should leave long runs of pending bits";
}

// The renormalisations as the format states them, a bit at a time: the
// coder's shortcuts must leave the same state and move the same bits.
std::vector<int> renormalise_one_bit_at_a_time(CoderState* s, const std::vector<int>& input, size_t* taken) {
  std::vector<int> output;
  uint32_t low = s->low, high = s->high, code = s->code;
  auto next = [&] { return *taken < input.size() ? input[(*taken)++] : ((*taken)++, 0); };
  while (((low ^ high) & CODER_HALF) == 0) {
    int bit = (high & CODER_HALF) != 0;
    output.push_back(bit);
    for (; s->underflow > 0; s->underflow--) output.push_back(!bit);
    low = (low << 1) & 0xFFFF;
    high = ((high << 1) | 1) & 0xFFFF;
    code = ((code << 1) | uint32_t(next())) & 0xFFFF;
  }
  while ((low & CODER_QUARTER) != 0 && (high & CODER_QUARTER) == 0) {
    s->underflow++;
    low = (low & 0x3FFF) << 1;
    high = (((high | CODER_QUARTER) << 1) | 1) & 0xFFFF;
    code = (((code ^ CODER_QUARTER) << 1) | uint32_t(next())) & 0xFFFF;
  }
  s->low = uint16_t(low);
  s->high = uint16_t(high);
  s->code = uint16_t(code);
  s->range = high - low + 1;
  return output;
}

TEST_F(CoderTest, RenormalisingIsTheSameAsShiftingOneBitAtATime) {
  std::mt19937 random(5);
  for (int n = 0; n < 20000; n++) {
    // Narrow intervals share many top bits; intervals straddling the middle
    // take underflow steps; pending runs go past the 16 and 32 bits that
    // the output takes at once.
    CoderState initial;
    coder_init(&initial);
    uint32_t low = random() & 0xFFFF;
    uint32_t width = n % 3 == 0 ? random() % 16 : random() % (0x10000 - low);
    if (n % 4 == 1) {
      low = 0x8000 - 1 - (random() % 0x4000 >> (random() % 15));
      width = (0x8000 - low) + (random() % 0x4000 >> (random() % 15));
    }
    uint32_t high = std::min<uint32_t>(low + width, 0xFFFF);
    initial.low = uint16_t(low);
    initial.high = uint16_t(high);
    initial.range = high - low + 1;
    initial.underflow = int32_t(n % 7 == 0 ? random() % 80 : random() % 4);
    initial.code = uint16_t(low + random() % (high - low + 1));
    SCOPED_TRACE(coder_text(initial));

    Bytes input = make_random(4, uint32_t(n));
    std::vector<int> input_bits;
    for (uint8_t byte : input)
      for (int k = 0; k < 8; k++) input_bits.push_back((byte >> k) & 1);
    input_bits.resize(random() % 33);  // and sometimes the file ends inside
    Bytes file;
    for (size_t i = 0; i < input_bits.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t k = 0; k < 8 && i + k < input_bits.size(); k++) byte |= uint8_t(input_bits[i + k] << k);
      file.push_back(byte);
    }
    input_bits.resize(8 * file.size(), 0);
    CoderState expected = initial;
    size_t taken = 0;
    std::vector<int> bits = renormalise_one_bit_at_a_time(&expected, input_bits, &taken);

    MemorySink sink;
    start(nullptr, &sink);
    CoderState encoder = initial;
    encoder_renormalise(&encoder, s);
    std::vector<int> put;
    int32_t left = s->bit_count;
    bits_finish(s);
    for (uint8_t byte : sink.bytes)
      for (int k = 0; k < 8; k++) put.push_back((byte >> k) & 1);
    put.resize(put.size() - size_t(left == 0 ? 0 : 8 - left));
    EXPECT_EQ(put, bits);
    EXPECT_EQ(encoder.low, expected.low);
    EXPECT_EQ(encoder.high, expected.high);
    EXPECT_EQ(encoder.range, expected.range);
    EXPECT_EQ(encoder.underflow, expected.underflow);

    MemorySource source{file};
    start(&source, nullptr);
    CoderState decoder = initial;
    decoder_renormalise(&decoder, s);
    EXPECT_EQ(decoder.low, expected.low);
    EXPECT_EQ(decoder.high, expected.high);
    EXPECT_EQ(decoder.code, expected.code);
    EXPECT_EQ(decoder.range, expected.range);
    EXPECT_EQ(8 * s->read_count - uint64_t(s->bit_count) + s->bits_past_end, taken);
    if (HasFailure()) return;
  }
}

// The two-way shortcuts against the general forms they stand for, at every
// total a decision's counts reach (two counts of at most 255) and at the
// coder's limit, for ranges at both ends of what a settled coder holds and
// one between. Around each point where the target passes a count the code
// is tried one below, at and one above, so an off-by-one either way fails.
TEST(CoderShortcuts, AgreeWithTheGeneralFormsAtEveryBoundary) {
  const uint32_t ranges[] = {CODER_MIN_RANGE, CODER_MIN_RANGE + 1, 0x9A3F, 0xFFFF, 0x10000};
  std::vector<uint32_t> totals;
  for (uint32_t t = 2; t <= 510; t++) totals.push_back(t);
  for (uint32_t t : {4093u, 0x4000u, CODER_MIN_RANGE}) totals.push_back(t);
  long checked = 0;
  for (uint32_t range : ranges) {
    CoderState base;
    coder_init(&base);
    base.low = uint16_t((0x10000 - range) / 2);
    base.high = uint16_t(base.low + range - 1);
    base.range = range;
    for (uint32_t total : totals) {
      for (uint32_t count = 1; count < total; count += total > 510 ? 97 : 1) {
        CoderState general = base, shortcut = base;
        coder_narrow(&general, 0, uint16_t(count), uint16_t(total));
        coder_narrow_below(&shortcut, uint16_t(count), uint16_t(total));
        ASSERT_EQ(shortcut.low, general.low) << range << " " << count << "/" << total;
        ASSERT_EQ(shortcut.high, general.high) << range << " " << count << "/" << total;
        general = base, shortcut = base;
        coder_narrow(&general, uint16_t(count), uint16_t(total), uint16_t(total));
        coder_narrow_above(&shortcut, uint16_t(count), uint16_t(total));
        ASSERT_EQ(shortcut.low, general.low) << range << " " << count << "/" << total;
        ASSERT_EQ(shortcut.high, general.high) << range << " " << count << "/" << total;

        int64_t edge = int64_t(uint64_t(count) * range / total);
        for (int64_t offset : {int64_t(0), edge - 1, edge, edge + 1, int64_t(range) - 1}) {
          if (offset < 0 || offset >= int64_t(range)) continue;
          CoderState decoder = base;
          decoder.code = uint16_t(base.low + offset);
          bool expected = decoder_target(&decoder, uint16_t(total)) >= count;
          ASSERT_EQ(decoder_is_above(&decoder, uint16_t(count), uint16_t(total)), expected)
              << "range " << range << " offset " << offset << " " << count << "/" << total;
          checked++;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000000);
}

}  // namespace
