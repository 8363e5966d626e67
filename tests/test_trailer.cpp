// Framed files: the checksum, the trailer written after an untouched
// stream, and what a framed expansion finds in a damaged or foreign file.
// Every framed file must stay a file that UnKelm and a plain run restore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/checksum.h"
#include "model/limits.h"
#include "tests/support/sha256.h"
#include "tests/support/vectors.h"
#include "tests/support/memory_io.h"
#include "tests/support/process.h"
#include "tests/support/harness.h"

using namespace kelm;

namespace {

// Bit by bit, straight from the polynomial: shares nothing with the tables
// or the instruction.
uint32_t crc32c_bitwise(const uint8_t* data, size_t size) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    c ^= data[i];
    for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

Bytes trailer_of(const Bytes& original) {
  uint32_t crc = crc32c_bitwise(original.data(), original.size());
  Bytes t;
  for (int i = 0; i < 8; i++) t.push_back(uint8_t(uint64_t(original.size()) >> (8 * i)));
  for (int i = 0; i < 4; i++) t.push_back(uint8_t(crc >> (8 * i)));
  for (uint8_t m : {uint8_t(0xB1), uint8_t('K'), uint8_t('L'), uint8_t('M')}) t.push_back(m);
  return t;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One run with the trailer on, its input given `chunk` bytes a read.
struct Framed {
  int status = -1;
  std::string message;
  Bytes output;
  int checked = -1;
  unsigned long long bytes_read = 0;
  unsigned long long bytes_written = 0;
};

enum Way { FRAME, UNFRAME };

Framed framed_run(Way way, const Bytes& input, size_t chunk = 0) {
  Framed result;
  kelm_run* run = kelm_run_create();
  EXPECT_NE(run, nullptr);
  if (run == nullptr) return result;
  kelm_run_set_trailer(run, 1);
  MemorySource source;
  source.bytes = input;
  source.chunk = chunk;
  MemorySink sink;
  result.status = way == FRAME ? kelm_run_compress(run, MemorySource::read, &source, MemorySink::write, &sink)
                               : kelm_run_expand(run, MemorySource::read, &source, MemorySink::write, &sink);
  EXPECT_EQ(source.calls_after_finish, 0);
  result.message = kelm_run_message(run);
  result.output = sink.bytes;
  result.checked = kelm_run_trailer_checked(run);
  result.bytes_read = kelm_run_bytes_read(run);
  result.bytes_written = kelm_run_bytes_written(run);
  kelm_run_free(run);
  return result;
}

TEST(Checksum, KnownValues) {
  struct Case {
    Bytes data;
    uint32_t crc;
  };
  Bytes ascending(32);
  for (int i = 0; i < 32; i++) ascending[i] = uint8_t(i);
  const Case cases[] = {
      {{}, 0},
      {text_bytes("123456789"), 0xE3069283u},
      {Bytes(32, 0x00), 0x8A9136AAu},
      {Bytes(32, 0xFF), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data.size() << " bytes");
    EXPECT_EQ(crc32c_bitwise(c.data.data(), c.data.size()), c.crc);
    EXPECT_EQ(kelm_checksum(0, c.data.data(), c.data.size()), c.crc);
    EXPECT_EQ(checksum_update_portable(0, c.data.data(), c.data.size()), c.crc);
  }
}

// The instruction path (when this processor has it) and the tables take
// misaligned heads and short tails in different loops.
TEST(Checksum, BothPathsAgreeAtEveryLengthAlignmentAndSplit) {
  RecordProperty("hardware", checksum_has_hardware());
  const Bytes data = make_random(400, 11);
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t size = 0; offset + size <= data.size(); size++) {
      const uint8_t* at = data.data() + offset;
      uint32_t want = crc32c_bitwise(at, size);
      size_t cut = size / 3;
      ASSERT_EQ(checksum_update(0, at, size), want) << offset << " + " << size;
      ASSERT_EQ(checksum_update_portable(0, at, size), want) << offset << " + " << size;
      ASSERT_EQ(checksum_update(checksum_update(0, at, cut), at + cut, size - cut), want) << offset << " + " << size;
      ASSERT_EQ(checksum_update_portable(checksum_update_portable(0, at, cut), at + cut, size - cut), want);
    }
  }
}

TEST(Trailer, ReadAndWriteTheLayout) {
  uint8_t bytes[KELM_TRAILER_SIZE];
  kelm_trailer_write(bytes, 0x0102030405060708ull, 0xA1B2C3D4u);
  const uint8_t want[KELM_TRAILER_SIZE] = {8, 7, 6, 5, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1, 0xB1, 'K', 'L', 'M'};
  EXPECT_EQ(Bytes(bytes, bytes + 16), Bytes(want, want + 16));
  unsigned long long length = 0;
  uint32_t crc = 0;
  EXPECT_EQ(kelm_trailer_read(bytes, &length, &crc), 1);
  EXPECT_EQ(length, 0x0102030405060708ull);
  EXPECT_EQ(crc, 0xA1B2C3D4u);
  EXPECT_EQ(kelm_trailer_read(bytes, nullptr, nullptr), 1);
  for (int at = 12; at < 16; at++) {
    uint8_t other[KELM_TRAILER_SIZE];
    memcpy(other, bytes, sizeof other);
    other[at] ^= 0x40;
    EXPECT_EQ(kelm_trailer_read(other, &length, &crc), 0) << "magic byte " << at;
  }
}

// The stream is byte for byte what a plain run writes; the trailer follows.
TEST(Trailer, FramedCompressionIsThePlainStreamThenTheTrailer) {
  const Bytes inputs[] = {{}, text_bytes("a"), text_bytes("abracadabra"), make_text(100000, 3), make_random(5000, 4)};
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(::testing::Message() << input.size() << " bytes");
    CodecResult plain = harness_compress(input);
    ASSERT_TRUE(plain.ok);
    for (size_t chunk : {size_t(0), size_t(1), size_t(777)}) {
      Framed framed = framed_run(FRAME, input, chunk);
      ASSERT_EQ(framed.status, KELM_OK) << framed.message;
      EXPECT_EQ(framed.output, concat(plain.output, trailer_of(input))) << chunk << " bytes a read";
      EXPECT_EQ(framed.bytes_read, input.size());
      EXPECT_EQ(framed.bytes_written, plain.output.size() + KELM_TRAILER_SIZE);
    }
  }
}

// A framed file restores identically three ways: UnKelm, which stops at the
// coded end; a plain run; and a framed run, which checks the trailer. The
// known vectors pin the stream bytes; the corpus files are the inputs whose
// compressed forms the golden lists fix.
void expect_every_way_restores(const TempDir& dir, const Bytes& original, const Bytes& framed) {
  ASSERT_TRUE(write_file(dir.file("in.klm"), framed));
  ProcessResult unkelm = run_program("UnKelm", {"in.klm", "out"}, dir.path());
  ASSERT_TRUE(unkelm.exited) << "signal " << unkelm.signal;
  EXPECT_EQ(unkelm.status, 0) << unkelm.out;
  EXPECT_TRUE(read_file(dir.file("out")) == original) << "UnKelm";

  CodecResult plain = harness_expand(framed);
  EXPECT_TRUE(plain.ok) << plain.message;
  EXPECT_TRUE(plain.output == original) << "plain run";

  // A pipe gives its bytes in pieces; the trailer must be found across them.
  for (size_t chunk : {size_t(0), size_t(5), size_t(4093)}) {
    Framed checked = framed_run(UNFRAME, framed, chunk);
    EXPECT_EQ(checked.status, KELM_OK) << checked.message << ", " << chunk << " bytes a read";
    EXPECT_EQ(checked.checked, 1);
    EXPECT_TRUE(checked.output == original) << "framed run, " << chunk << " bytes a read";
    EXPECT_EQ(checked.bytes_read, framed.size());
  }
}

TEST(Trailer, VectorsAndGoldenInputsWithATrailerRestoreEveryWay) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const KnownVector& vector : known_vectors()) {
    SCOPED_TRACE(std::string("vector \"") + vector.input + "\"");
    Bytes original = text_bytes(vector.input);
    Bytes framed = concat(vector.compressed, trailer_of(original));
    EXPECT_EQ(framed_run(FRAME, original).output, framed);
    expect_every_way_restores(dir, original, framed);
  }

  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus: the vectors only";
  constexpr bool PRODUCT_BUILD = CONTEXT_CAPACITY == 131072 && CHUNK_BITS == 16;
  const Bytes golden_list = read_file(golden_dir() + "/canterbury.sha256");
  const std::string golden(golden_list.begin(), golden_list.end());
  const char* const names[] = {"alice29.txt", "asyoulik.txt", "cp.html",      "fields.c", "grammar.lsp", "kennedy.xls",
                               "lcet10.txt",  "plrabn12.txt", "ptt5",         "sum",      "xargs.1"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Bytes original = read_file(corpus + "/" + name);
    ASSERT_FALSE(original.empty());
    Framed framed = framed_run(FRAME, original);
    ASSERT_EQ(framed.status, KELM_OK) << framed.message;
    ASSERT_GT(framed.output.size(), KELM_TRAILER_SIZE);
    Bytes stream(framed.output.begin(), framed.output.end() - KELM_TRAILER_SIZE);
    EXPECT_EQ(Bytes(framed.output.end() - KELM_TRAILER_SIZE, framed.output.end()), trailer_of(original));
    if (PRODUCT_BUILD) {
      EXPECT_NE(golden.find(sha256_hex(stream) + "  " + std::to_string(stream.size()) + "  " + name), std::string::npos)
          << "the stream before the trailer is not the golden one";
    }
    expect_every_way_restores(dir, original, framed.output);
  }
}

// One bit flipped anywhere in a framed file is found: in the stream by the
// decoder or the checks, in the trailer by the field it hits. Whatever
// restored before the failure was written: the caller throws it away.
TEST(Trailer, AFlippedBitOrAForeignTailIsFound) {
  const Bytes original = make_text(20000, 9);
  const Bytes framed = framed_run(FRAME, original).output;
  ASSERT_GT(framed.size(), 100u);
  const size_t stream_size = framed.size() - KELM_TRAILER_SIZE;
  struct Case {
    const char* what;
    size_t byte;  // flipped: its lowest bit
    int status;   // -1: any damage status
  };
  const Case cases[] = {
      {"first stream byte", 0, -1},
      {"a middle stream byte", stream_size / 2, -1},
      {"last stream byte", stream_size - 1, -1},
      {"length, low byte", stream_size + 0, KELM_LENGTH_MISMATCH},
      {"length, high byte", stream_size + 7, KELM_LENGTH_MISMATCH},
      {"checksum", stream_size + 9, KELM_CHECKSUM_MISMATCH},
      {"magic", stream_size + 13, KELM_DAMAGED_INPUT},
      {"last byte of the magic", stream_size + 15, KELM_DAMAGED_INPUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = framed;
    damaged[c.byte] ^= 1;
    Framed run = framed_run(UNFRAME, damaged, 1000);
    if (c.status >= 0) {
      EXPECT_EQ(run.status, c.status) << run.message;
    } else {
      EXPECT_TRUE(run.status == KELM_DAMAGED_INPUT || run.status == KELM_LENGTH_MISMATCH ||
                  run.status == KELM_CHECKSUM_MISMATCH)
          << run.status << ": " << run.message;
    }
  }

  // Every bit of the stream's last bytes and of the trailer: the coder's
  // last flush writes a few bits the decoder never needs, and a flip there
  // restores the same bytes; any other flip fails. Never other bytes with
  // success.
  int failed = 0;
  for (size_t byte = stream_size - 4; byte < framed.size(); byte++) {
    for (int bit = 0; bit < 8; bit++) {
      Bytes damaged = framed;
      damaged[byte] ^= uint8_t(1 << bit);
      Framed run = framed_run(UNFRAME, damaged, 0);
      if (run.status == KELM_OK) {
        EXPECT_LT(byte, stream_size) << "a flip in the trailer passed";
        EXPECT_TRUE(run.output == original) << "byte " << byte << " bit " << bit;
      } else {
        failed++;
      }
    }
  }
  EXPECT_GE(failed, 8 * KELM_TRAILER_SIZE);

  struct Tail {
    const char* what;
    Bytes file;
    int status;
    int checked;
    Bytes restored;  // when it restores
  };
  const Bytes plain = harness_compress(original).output;
  const Bytes short_text = make_text(30, 1);
  const Tail tails[] = {
      {"a plain stream restores unchecked", plain, KELM_OK, 0, original},
      {"a plain stream of nothing", harness_compress({}).output, KELM_OK, 0, {}},
      {"a plain stream with 16 foreign bytes", concat(plain, Bytes(16, 0xFF)), KELM_DAMAGED_INPUT, 0, {}},
      {"a framed file with a byte after the trailer", concat(framed, {0}), KELM_DAMAGED_INPUT, 0, {}},
      {"the trailer of another file", concat(plain, trailer_of(make_text(20000, 10))), KELM_CHECKSUM_MISMATCH, 1, {}},
      // Joined files are members of one: each restores and is checked.
      {"the same framed file twice", concat(framed, framed), KELM_OK, 1, concat(original, original)},
      {"two framed files one after the other", concat(framed, framed_run(FRAME, short_text).output), KELM_OK, 1,
       concat(original, short_text)},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.what);
    Framed run = framed_run(UNFRAME, t.file, 3000);
    EXPECT_EQ(run.status, t.status) << run.message;
    EXPECT_EQ(run.checked, t.checked);
    if (t.status == KELM_OK) {
      EXPECT_EQ(run.output, t.restored);
    }
  }
}

// Ten bytes between a stream and its trailer are damage, whatever the
// stream and the bytes: the decoder may have read up to two of them as the
// stream's last, which leaves eight it never took, and eight or more are
// too many for the end of any stream. Streams of every length end their
// last bytes differently; the foreign bytes are given from zeros to ones.
TEST(Trailer, TenForeignBytesBeforeTheTrailerAreDamage) {
  int cases = 0;
  for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(17), size_t(300), size_t(2000), size_t(9000)}) {
    for (uint32_t seed = 1; seed <= 4; seed++) {
      const Bytes original = seed % 2 == 0 ? make_random(size, seed) : make_text(size, seed);
      const Bytes plain = harness_compress(original).output;
      for (uint8_t fill : {uint8_t(0x00), uint8_t(0x5A), uint8_t(0xFF)}) {
        SCOPED_TRACE(::testing::Message() << size << " bytes, seed " << seed << ", filled with " << int(fill));
        Framed run = framed_run(UNFRAME, concat(concat(plain, Bytes(10, fill)), trailer_of(original)));
        EXPECT_EQ(run.status, KELM_DAMAGED_INPUT) << run.message;
        EXPECT_EQ(run.message, "Data between the stream and its trailer");
        cases++;
      }
    }
  }
  EXPECT_EQ(cases, 8 * 4 * 3);
}

// The trailer is a run option: off in a new run, and a run serves framed
// and plain files in turn.
TEST(Trailer, TheOptionHoldsUntilTurnedOff) {
  const Bytes original = make_text(3000, 12);
  const Bytes plain = harness_compress(original).output;
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  for (int on : {0, 1, 0, 7}) {
    SCOPED_TRACE(::testing::Message() << "option " << on);
    kelm_run_set_trailer(run, on);
    MemorySource source;
    source.bytes = original;
    MemorySink sink;
    ASSERT_EQ(kelm_run_compress(run, MemorySource::read, &source, MemorySink::write, &sink), KELM_OK);
    EXPECT_EQ(sink.bytes, on != 0 ? concat(plain, trailer_of(original)) : plain);
    MemorySource back;
    back.bytes = sink.bytes;
    MemorySink restored;
    ASSERT_EQ(kelm_run_expand(run, MemorySource::read, &back, MemorySink::write, &restored), KELM_OK);
    EXPECT_EQ(restored.bytes, original);
    EXPECT_EQ(kelm_run_trailer_checked(run), on != 0 ? 1 : 0);
  }
  kelm_run_free(run);
}

// A failing callback ends a framed run as it ends a plain one, and the
// trailer's own read and write fail the same way.
TEST(Trailer, CallbackFailuresAroundTheTrailer) {
  const Bytes original = make_text(50000, 13);
  const Bytes framed = framed_run(FRAME, original).output;
  struct Case {
    const char* what;
    Way way;
    size_t read_fails_at;
    size_t write_fails_at;
    int status;
  };
  const Case cases[] = {
      {"compressing, the read fails", FRAME, 1000, SIZE_MAX, KELM_READ_FAILED},
      {"compressing, the trailer's write fails", FRAME, SIZE_MAX, framed.size() - 1, KELM_WRITE_FAILED},
      {"expanding, the read fails inside the stream", UNFRAME, 100, SIZE_MAX, KELM_READ_FAILED},
      {"expanding, the read fails inside the trailer", UNFRAME, framed.size() - 3, SIZE_MAX, KELM_READ_FAILED},
      {"expanding, the write fails", UNFRAME, SIZE_MAX, 10000, KELM_WRITE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelm_run* run = kelm_run_create();
    ASSERT_NE(run, nullptr);
    kelm_run_set_trailer(run, 1);
    MemorySource source;
    source.bytes = c.way == FRAME ? original : framed;
    source.fail_at = c.read_fails_at;
    source.chunk = 512;
    MemorySink sink;
    sink.fail_at = c.write_fails_at;
    int status = c.way == FRAME ? kelm_run_compress(run, MemorySource::read, &source, MemorySink::write, &sink)
                                : kelm_run_expand(run, MemorySource::read, &source, MemorySink::write, &sink);
    EXPECT_EQ(status, c.status) << kelm_run_message(run);
    EXPECT_EQ(source.calls_after_finish, 0);
    EXPECT_EQ(sink.calls_after_failure, 0);
    kelm_run_free(run);
  }
}

}  // namespace
