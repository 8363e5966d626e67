// What a framed expansion found after its stream, as a value of the header:
// a caller decides on it, never on the message's text. Each outcome through
// each way of expanding (callbacks, the caller's block, push pieces), with
// the status and the message the run gives beside it, which stay as they
// were.
#include <gtest/gtest.h>

#include <string>

#include "include/kelm.h"
#include "tests/support/memory_io.h"
#include "tests/support/vectors.h"

namespace {

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Seen {
  int status = -1;
  std::string message;
  int outcome = -1;
  int checked = -1;
};

void note(Seen* seen, kelm_run* run, int status) {
  seen->status = status;
  seen->message = kelm_run_message(run);
  seen->outcome = kelm_run_trailer_outcome(run);
  seen->checked = kelm_run_trailer_checked(run);
}

Bytes framed_compress(const Bytes& original) {
  kelm_run* run = kelm_run_create();
  EXPECT_NE(run, nullptr);
  kelm_run_set_trailer(run, 1);
  MemorySource source;
  source.bytes = original;
  MemorySink sink;
  EXPECT_EQ(kelm_run_compress(run, MemorySource::read, &source, MemorySink::write, &sink), KELM_OK);
  // A compression tells of no trailer found, framed or not.
  EXPECT_EQ(kelm_run_trailer_outcome(run), KELM_TRAILER_UNKNOWN);
  kelm_run_free(run);
  return sink.bytes;
}

enum Way { CALLBACKS, INTO, PUSH };

// limit: of the restored bytes.
Seen framed_expand(Way way, const Bytes& file, size_t limit = size_t(1) << 20) {
  Seen seen;
  kelm_run* run = kelm_run_create();
  EXPECT_NE(run, nullptr);
  if (run == nullptr) return seen;
  kelm_run_set_trailer(run, 1);
  if (way == CALLBACKS) {
    MemorySource source;
    source.bytes = file;
    source.chunk = 777;
    MemorySink sink;
    note(&seen, run, kelm_run_expand_limited(run, MemorySource::read, &source, MemorySink::write, &sink, limit));
  } else if (way == INTO) {
    Bytes out(limit);
    size_t size = 0;
    note(&seen, run, kelm_run_expand_into(run, file.data(), file.size(), out.data(), out.size(), &size));
  } else {
    EXPECT_EQ(kelm_run_expand_begin(run, limit), KELM_OK);
    Bytes out(1000);
    size_t at = 0;
    int status = KELM_NEED_INPUT;
    // Input in pieces of 500 bytes, output room of 1000 a call.
    while (status == KELM_NEED_INPUT || status == KELM_NEED_OUTPUT) {
      size_t piece = file.size() - at < 500 ? file.size() - at : 500;
      kelm_in in{file.data() + at, piece, 0};
      kelm_out o{out.data(), out.size(), 0};
      bool last = at + piece == file.size();
      status = kelm_run_push(run, &in, &o, last ? KELM_FINISH : KELM_CONTINUE);
      at += in.pos;
      // Until the coding ends, nothing is known of the trailer.
      if (status == KELM_NEED_INPUT || status == KELM_NEED_OUTPUT) {
        EXPECT_EQ(kelm_run_trailer_outcome(run), KELM_TRAILER_UNKNOWN);
      }
    }
    note(&seen, run, status);
  }
  kelm_run_free(run);
  return seen;
}

TEST(TrailerOutcome, EachOutcomeEveryWayWithItsStatusAndMessage) {
  const Bytes original = make_text(20000, 4);
  const Bytes framed = framed_compress(original);
  ASSERT_GT(framed.size(), size_t(KELM_TRAILER_SIZE));
  const size_t stream_size = framed.size() - KELM_TRAILER_SIZE;
  const Bytes plain(framed.begin(), framed.begin() + long(stream_size));
  const Bytes trailer(framed.begin() + long(stream_size), framed.end());
  Bytes long_by_one = framed;
  long_by_one[stream_size] ^= 1;  // the length's low byte
  Bytes other_checksum = framed;
  other_checksum[stream_size + 8] ^= 1;

  struct Case {
    const char* what;
    Bytes file;
    int status;
    const char* message;
    int outcome;
    int checked;
  };
  const Case cases[] = {
      {"a framed file", framed, KELM_OK, "", KELM_TRAILER_MATCHED, 1},
      {"a plain stream", plain, KELM_OK, "", KELM_TRAILER_ABSENT, 0},
      {"another length", long_by_one, KELM_LENGTH_MISMATCH, "Length mismatch", KELM_TRAILER_LENGTH_MISMATCH, 1},
      {"another checksum", other_checksum, KELM_CHECKSUM_MISMATCH, "Checksum mismatch",
       KELM_TRAILER_CHECKSUM_MISMATCH, 1},
      {"data between", concat(concat(plain, Bytes(16, 0x5A)), trailer), KELM_DAMAGED_INPUT,
       "Data between the stream and its trailer", KELM_TRAILER_DATA_BEFORE, 0},
      {"a damaged trailer", concat(plain, Bytes(16, 0xFF)), KELM_DAMAGED_INPUT, "Damaged trailer",
       KELM_TRAILER_DAMAGED, 0},
      {"a byte after the trailer", concat(framed, {0}), KELM_DAMAGED_INPUT, "Damaged trailer", KELM_TRAILER_DAMAGED,
       0},
  };
  for (Way way : {CALLBACKS, INTO, PUSH}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (way == CALLBACKS ? ", callbacks" : way == INTO ? ", into" : ", push"));
      Seen seen = framed_expand(way, c.file);
      EXPECT_EQ(seen.status, c.status);
      EXPECT_EQ(seen.message, c.message);
      EXPECT_EQ(seen.outcome, c.outcome);
      EXPECT_EQ(seen.checked, c.checked);
    }
    // A run stopped before its stream's end tells nothing of the trailer.
    Seen seen = framed_expand(way, framed, original.size() / 2);
    EXPECT_EQ(seen.status, KELM_OUTPUT_LIMIT);
    EXPECT_EQ(seen.outcome, KELM_TRAILER_UNKNOWN);
    EXPECT_EQ(seen.checked, 0);
  }
}

// The outcome is of the run's last coding: a kept run forgets it at the next
// one, framed or plain, and a null run has none.
TEST(TrailerOutcome, KeptRunTellsOfItsLastCodingOnly) {
  EXPECT_EQ(kelm_run_trailer_outcome(nullptr), KELM_TRAILER_UNKNOWN);
  const Bytes original = make_text(3000, 7);
  const Bytes framed = framed_compress(original);
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(kelm_run_trailer_outcome(run), KELM_TRAILER_UNKNOWN);
  Bytes out(1 << 16);
  size_t size = 0;
  kelm_run_set_trailer(run, 1);
  ASSERT_EQ(kelm_run_expand_into(run, framed.data(), framed.size(), out.data(), out.size(), &size), KELM_OK);
  EXPECT_EQ(kelm_run_trailer_outcome(run), KELM_TRAILER_MATCHED);
  kelm_run_set_trailer(run, 0);
  ASSERT_EQ(kelm_run_expand_into(run, framed.data(), framed.size(), out.data(), out.size(), &size), KELM_OK);
  EXPECT_EQ(kelm_run_trailer_outcome(run), KELM_TRAILER_UNKNOWN);
  kelm_run_set_trailer(run, 1);
  ASSERT_EQ(kelm_run_expand_into(run, framed.data(), framed.size(), out.data(), out.size(), &size), KELM_OK);
  ASSERT_EQ(kelm_run_compress_into(run, original.data(), original.size(), out.data(), out.size(), &size), KELM_OK);
  EXPECT_EQ(kelm_run_trailer_outcome(run), KELM_TRAILER_UNKNOWN);
  ASSERT_EQ(kelm_run_expand_into(run, framed.data(), framed.size(), out.data(), out.size(), &size), KELM_OK);
  ASSERT_EQ(kelm_run_expand_begin(run, ~0ull), KELM_OK);
  EXPECT_EQ(kelm_run_trailer_outcome(run), KELM_TRAILER_UNKNOWN);
  kelm_run_free(run);
}

}  // namespace
