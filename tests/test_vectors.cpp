// Whole compressed files, byte for byte, as the real programs write and read
// them: these pin the coder, the model's first decisions, the end of the
// stream and the bit packing together.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"
#include "tests/support/process.h"
#include "tests/support/vectors.h"

namespace {

struct Vector {
  const char* input;
  Bytes compressed;
};

TEST(Vectors, ProgramsWriteAndRestoreTheKnownFiles) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const KnownVector& vector : known_vectors()) {
    SCOPED_TRACE(std::string("input \"") + vector.input + "\"");
    Bytes input = text_bytes(vector.input);
    ASSERT_TRUE(write_file(dir.file("in"), input));

    ProcessResult packed = run_program("Kelm", {"in", "in.kelm"}, dir.path());
    ASSERT_TRUE(packed.exited) << "signal " << packed.signal;
    EXPECT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(read_file(dir.file("in.kelm")), vector.compressed);

    // The decoder reads the known bytes, not whatever the encoder wrote.
    ASSERT_TRUE(write_file(dir.file("known.kelm"), vector.compressed));
    ProcessResult restored = run_program("UnKelm", {"known.kelm", "out"}, dir.path());
    ASSERT_TRUE(restored.exited) << "signal " << restored.signal;
    EXPECT_EQ(restored.status, 0) << restored.out;
    ASSERT_TRUE(file_exists(dir.file("out")));
    EXPECT_EQ(read_file(dir.file("out")), input);
  }
}

// The in-process loops must write what the program writes, or the other
// tests, which run in-process, would prove nothing about the programs.
TEST(Vectors, InProcessRunsWriteTheSameFiles) {
  const Vector vectors[] = {
      {"", {0xFF, 0x00}},
      {"abracadabra", {0x86, 0x72, 0x54, 0x96, 0xC1, 0x92, 0x4B, 0xF3, 0xD9}},
  };
  for (const Vector& vector : vectors) {
    SCOPED_TRACE(std::string("input \"") + vector.input + "\"");
    CodecResult packed = harness_compress(text_bytes(vector.input));
    ASSERT_TRUE(packed.ok) << packed.message;
    EXPECT_EQ(packed.output, vector.compressed);
    CodecResult restored = harness_expand(vector.compressed);
    ASSERT_TRUE(restored.ok) << restored.message;
    EXPECT_EQ(restored.output, text_bytes(vector.input));
  }
}

// What each cut of the abracadabra vector restores. The bytes decided before
// the cut come out as they went in; then the missing bits read as zeros and
// decode into a few bytes of garbage, until the decoder has read more than
// 16 bits past the end. A file of one byte or none ends well with nothing
// restored (any byte value): its first 16 bits reach past the end, which
// fills the code register with ones, and the top of the code space codes
// the end of the data.
TEST(Vectors, EveryCutOfAbracadabraRestoresKnownBytes) {
  const Bytes compressed = {0x86, 0x72, 0x54, 0x96, 0xC1, 0x92, 0x4B, 0xF3, 0xD9};
  struct Cut {
    size_t length;
    bool ok;
    std::string restored;
  };
  const Cut cuts[] = {
      {0, true, ""},
      {1, true, ""},
      {2, false, "abb"},
      {3, false, "abp"},
      {4, false, "abra\x17"},
      {5, false, "abracab"},
      {6, false, "abracaS"},
      {7, false, "abraca`\xE8"},
      {8, false, "abracadabra\xD9"},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(::testing::Message() << "cut to " << cut.length << " bytes");
    CodecResult result = harness_expand(Bytes(compressed.begin(), compressed.begin() + ptrdiff_t(cut.length)));
    EXPECT_EQ(result.ok, cut.ok);
    EXPECT_EQ(result.message, cut.ok ? "" : "Damaged input file\n");
    EXPECT_EQ(result.output, text_bytes(cut.restored));
  }
}

}  // namespace
