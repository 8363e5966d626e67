// Where a damaged file stops. A file the compressor wrote never makes the
// decoder read more than 16 bits past its end (its 16 bits of look-ahead
// less the closing bits; the empty file costs all 16), so a decoder that
// has read more when it starts a byte is decoding bits that were never
// written, and ends with the damage message.
// The broad damaged-input tables are in test_damaged_broad.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/expansion_bound.h"
#include "model/coding.h"
#include "stream/streams.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"
#include "tests/support/test_run.h"

using namespace kelm;

namespace {

const char* const DAMAGED = "Damaged input file\n";

// "abracadabra", compressed.
const Bytes ABRACADABRA = {0x86, 0x72, 0x54, 0x96, 0xC1, 0x92, 0x4B, 0xF3, 0xD9};

Bytes cut_to(const Bytes& bytes, size_t length) { return Bytes(bytes.begin(), bytes.begin() + ptrdiff_t(length)); }

// An expansion that notes, for every byte written, how many bits past the
// end of the file the decoder had read by then: the count with which it
// started the next byte.
struct ProbedRun {
  bool ok = true;
  std::string message;
  Bytes output;
  std::vector<uint64_t> past_end_after;
};

ProbedRun probe_expand(const Bytes& compressed) {
  ProbedRun probe;
  CodecResult result =
      harness_expand_watched(compressed, [&](uint8_t) { probe.past_end_after.push_back(run->streams.bits_past_end); });
  probe.ok = result.ok;
  probe.message = result.message;
  probe.output = result.output;
  return probe;
}

// Every cut of the abracadabra vector: no byte is started with more than 16
// bits read past the end, and a run that has read more by the start of its
// next byte ends as damaged. The rows pin both sides of the limit.
TEST(Damaged, DecoderGivesUpAfterMoreThan16BitsPastTheEnd) {
  for (size_t length = 1; length <= ABRACADABRA.size(); length++) {
    SCOPED_TRACE(::testing::Message() << "cut to " << length << " bytes");
    ProbedRun run = probe_expand(cut_to(ABRACADABRA, length));
    ASSERT_EQ(run.past_end_after.size(), run.output.size());
    for (size_t k = 0; k + 1 < run.output.size(); k++) {
      EXPECT_LE(run.past_end_after[k], 16u) << "byte " << k + 1 << " was started past the limit";
    }
    if (!run.output.empty() && run.past_end_after.back() > 16) {
      EXPECT_FALSE(run.ok);
      EXPECT_EQ(run.message, DAMAGED);
    }
  }

  struct Boundary {
    size_t length;         // of the cut
    size_t byte;           // the byte started at the limit
    uint64_t past_end;     // bits read past the end when it was started
    bool decoded;          // false: the run ended as damaged there
    const char* restored;  // everything the run restored
  };
  const Boundary rows[] = {
      {2, 2, 16, true, "abb"},      // then 18 bits past the end: damaged
      {5, 6, 16, true, "abracab"},  // then 19: damaged
      {3, 3, 17, false, "abp"},
  };
  for (const Boundary& row : rows) {
    SCOPED_TRACE(::testing::Message() << "cut to " << row.length << " bytes, byte " << row.byte);
    ProbedRun run = probe_expand(cut_to(ABRACADABRA, row.length));
    ASSERT_GE(run.past_end_after.size(), row.byte);
    EXPECT_EQ(run.past_end_after[row.byte - 1], row.past_end);
    EXPECT_EQ(run.output.size() > row.byte, row.decoded);
    EXPECT_EQ(run.output, Bytes(row.restored, row.restored + strlen(row.restored)));
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.message, DAMAGED);
  }
}

// The program's side of a known cut, exactly: its console text on standard
// output, its status, and the bytes restored before the damage. The progress
// display counts bytes read in hundredths of the file rounded up, which for
// a 3-byte file is one byte.
TEST(Damaged, ExpanderProgramEndsAKnownCutExactly) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("cut.kelm"), cut_to(ABRACADABRA, 3)));
  ProcessResult run = run_program("UnKelm", {"cut.kelm", "out"}, dir.path());
  ASSERT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "Expanding cut.kelm to out\nUsing Dynamic Markov modeling\n 3%\rDamaged input file\n");
  EXPECT_EQ(read_file(dir.file("out")), Bytes({'a', 'b', 'p'}));
}

// The program's side of a longer cut: the message on standard output, exit
// status 255, and the bytes restored before the damage was found stay in
// the output file.
TEST(Damaged, ExpanderProgramReportsDamageWithStatus255) {
  CodecResult packed = harness_compress(make_text(20000, 25));
  ASSERT_TRUE(packed.ok) << packed.message;
  Bytes cut = cut_to(packed.output, packed.output.size() / 2);
  CodecResult in_process = harness_expand(cut, expansion_bound(cut.size()) + 1);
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
