// Joined framed files: members, each a stream and its trailer, restored one
// after the other and each checked by its own trailer, through every way of
// expanding (callbacks in pieces, the caller's block, push in 1-byte
// pieces), which agree on bytes, status, message, outcome and member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/kelm.h"
#include "tests/support/memory_io.h"

namespace {

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes compress(const Bytes& original, bool framed) {
  kelm_run* run = kelm_run_create();
  EXPECT_NE(run, nullptr);
  kelm_run_set_trailer(run, framed ? 1 : 0);
  MemorySource source;
  source.bytes = original;
  MemorySink sink;
  EXPECT_EQ(kelm_run_compress(run, MemorySource::read, &source, MemorySink::write, &sink), KELM_OK);
  kelm_run_free(run);
  return sink.bytes;
}

// The member that restores to nothing and says how long the next member
// is: the empty stream, a tag byte, the size in 6 bytes, the empty trailer.
Bytes announcement(uint64_t next_size) {
  Bytes bytes = compress({}, false);
  EXPECT_EQ(bytes, (Bytes{0xFF, 0x00}));
  bytes.push_back(0xA5);
  for (int i = 0; i < 6; i++) bytes.push_back(uint8_t(next_size >> (8 * i)));
  uint8_t trailer[KELM_TRAILER_SIZE];
  kelm_trailer_write(trailer, 0, 0);
  bytes.insert(bytes.end(), trailer, trailer + KELM_TRAILER_SIZE);
  EXPECT_EQ(bytes.size(), 25u);
  return bytes;
}

struct Seen {
  int status = -1;
  std::string message;
  int outcome = -1;
  unsigned long long members = 0;
  unsigned long long offset = 0;
  unsigned long long read = 0;
  unsigned long long written = 0;
  Bytes output;
};

enum Way { CALLBACKS, INTO, PUSH };
const char* const WAY_NAMES[] = {"callbacks", "into", "push"};

void note(Seen* seen, kelm_run* run, int status) {
  seen->status = status;
  seen->message = kelm_run_message(run);
  seen->outcome = kelm_run_trailer_outcome(run);
  seen->members = kelm_run_member_count(run);
  seen->offset = kelm_run_member_offset(run);
  seen->read = kelm_run_bytes_read(run);
  seen->written = kelm_run_bytes_written(run);
}

Seen expand(kelm_run* run, Way way, const Bytes& file, size_t limit) {
  Seen seen;
  kelm_run_set_trailer(run, 1);
  if (way == CALLBACKS) {
    MemorySource source;
    source.bytes = file;
    source.chunk = 5;
    MemorySink sink;
    note(&seen, run, kelm_run_expand_limited(run, MemorySource::read, &source, MemorySink::write, &sink, limit));
    seen.output = sink.bytes;
  } else if (way == INTO) {
    Bytes out(limit);
    size_t size = 0;
    note(&seen, run, kelm_run_expand_into(run, file.data(), file.size(), out.data(), out.size(), &size));
    seen.output.assign(out.begin(), out.begin() + long(size));
  } else {
    EXPECT_EQ(kelm_run_expand_begin(run, limit), KELM_OK);
    size_t at = 0;
    int status = KELM_NEED_INPUT;
    while (status == KELM_NEED_INPUT || status == KELM_NEED_OUTPUT) {
      size_t piece = at < file.size() ? 1 : 0;
      kelm_in in{file.data() + at, piece, 0};
      uint8_t room[1];
      kelm_out out{room, 1, 0};
      status = kelm_run_push(run, &in, &out, at + piece == file.size() ? KELM_FINISH : KELM_CONTINUE);
      at += in.pos;
      seen.output.insert(seen.output.end(), room, room + out.pos);
    }
    // What a failure leaves for the caller.
    for (;;) {
      uint8_t room[64];
      kelm_in in{nullptr, 0, 0};
      kelm_out out{room, sizeof room, 0};
      kelm_run_push(run, &in, &out, KELM_FINISH);
      if (out.pos == 0) break;
      seen.output.insert(seen.output.end(), room, room + out.pos);
    }
    note(&seen, run, status);
  }
  return seen;
}

// Every way of expanding, on one kept run (a model begun afresh for each
// member, as for each file), gives the same.
Seen expand_every_way(const Bytes& file, size_t limit = size_t(1) << 22) {
  kelm_run* run = kelm_run_create();
  EXPECT_NE(run, nullptr);
  Seen first = expand(run, CALLBACKS, file, limit);
  for (Way way : {INTO, PUSH}) {
    SCOPED_TRACE(WAY_NAMES[way]);
    Seen seen = expand(run, way, file, limit);
    EXPECT_EQ(seen.status, first.status);
    EXPECT_EQ(seen.message, first.message);
    EXPECT_EQ(seen.outcome, first.outcome);
    EXPECT_EQ(seen.members, first.members);
    EXPECT_EQ(seen.offset, first.offset);
    EXPECT_EQ(seen.written, first.written);
    EXPECT_TRUE(seen.output == first.output) << seen.output.size() << " bytes, not " << first.output.size();
    if (first.status == KELM_OK) {
      EXPECT_EQ(seen.read, first.read);
    }
  }
  kelm_run_free(run);
  return first;
}

TEST(Members, JoinedFilesRestoreWholeEveryWay) {
  const Bytes text = make_text(30000, 3);
  const Bytes random = make_random(5000, 4);
  const Bytes one{'x'};
  const Bytes none;
  struct Case {
    const char* what;
    std::vector<Bytes> parts;
  };
  const Case cases[] = {
      {"text then random", {text, random}},
      {"random then text", {random, text}},
      {"the same text twice", {text, text}},
      {"an empty one between", {text, none, random}},
      {"one byte, empty, one byte", {one, none, one}},
      {"empty ones only", {none, none, none}},
      {"three of text and a byte last", {text, random, one}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file, original;
    std::vector<size_t> starts;
    for (const Bytes& part : c.parts) {
      starts.push_back(file.size());
      file = concat(file, compress(part, true));
      original = concat(original, part);
    }
    Seen seen = expand_every_way(file);
    EXPECT_EQ(seen.status, KELM_OK) << seen.message;
    EXPECT_TRUE(seen.output == original);
    EXPECT_EQ(seen.outcome, KELM_TRAILER_MATCHED);
    EXPECT_EQ(seen.members, c.parts.size());
    EXPECT_EQ(seen.offset, starts.back());
    EXPECT_EQ(seen.read, file.size());
    EXPECT_EQ(seen.written, original.size());
  }
}

// A member is decoded on a model begun afresh: a member made by a kept run
// after another coding restores alone and joined alike.
TEST(Members, AnnouncedMembersRestore) {
  const Bytes a = make_text(40000, 8);
  const Bytes b = make_text(700, 9);
  const Bytes first = compress(a, true);
  const Bytes second = compress(b, true);
  Bytes file = concat(concat(announcement(first.size()), first), concat(announcement(second.size()), second));
  Seen seen = expand_every_way(file);
  EXPECT_EQ(seen.status, KELM_OK) << seen.message;
  EXPECT_TRUE(seen.output == concat(a, b));
  EXPECT_EQ(seen.members, 4u);
  EXPECT_EQ(seen.offset, 25 + first.size() + 25);
  // An announcement alone is a file of nothing, checked.
  Seen alone = expand_every_way(announcement(1234));
  EXPECT_EQ(alone.status, KELM_OK);
  EXPECT_EQ(alone.outcome, KELM_TRAILER_MATCHED);
  EXPECT_TRUE(alone.output.empty());
}

TEST(Members, DamageInAMemberNamesItAndWhatFollowsIsNoMember) {
  const Bytes a = make_text(20000, 5);
  const Bytes b = make_text(20000, 6);
  const Bytes c = make_text(3000, 7);
  const Bytes fa = compress(a, true), fb = compress(b, true), fc = compress(c, true);
  const Bytes file = concat(concat(fa, fb), fc);
  const size_t second = fa.size();
  const std::string named = "Member 2 at byte " + std::to_string(second) + ": ";
  Bytes other_checksum = file;
  other_checksum[second + fb.size() - 8] ^= 1;
  Bytes other_length = file;
  other_length[second + fb.size() - KELM_TRAILER_SIZE] ^= 1;
  Bytes stream_flipped = file;
  stream_flipped[second + fb.size() / 2] ^= 0x10;
  Bytes magic_lost = file;
  magic_lost[second + fb.size() - 1] ^= 1;

  struct Case {
    const char* what;
    Bytes file;
    int status;
    std::string message;  // "": any, named when the status is of damage
    int outcome;          // -1: any
    unsigned long long members;
    size_t restored;      // bytes restored before the failure, at least: those of `whole`
    Bytes whole;
  };
  const Case cases[] = {
      {"the middle member's checksum", other_checksum, KELM_CHECKSUM_MISMATCH, named + "Checksum mismatch",
       KELM_TRAILER_CHECKSUM_MISMATCH, 2, a.size() + b.size(), {}},
      {"the middle member's length", other_length, KELM_LENGTH_MISMATCH, named + "Length mismatch",
       KELM_TRAILER_LENGTH_MISMATCH, 2, a.size() + b.size(), {}},
      {"a bit of the middle member's stream", stream_flipped, -1, "", -1, 2, a.size(), {}},
      // Without its magic the middle member's trailer is data after its
      // stream, and so is the last member before the file's last trailer.
      {"the middle member's magic", magic_lost, KELM_DAMAGED_INPUT, named + "Data between the stream and its trailer",
       KELM_TRAILER_DATA_BEFORE, 2, a.size() + b.size(), {}},
      // Fewer bytes after a member than the smallest member: as a file of
      // one member with bytes after its trailer has always been taken.
      {"a byte after the last member", concat(file, {0}), KELM_DAMAGED_INPUT,
       "Member 3 at byte " + std::to_string(second + fb.size()) + ": Damaged trailer", KELM_TRAILER_DAMAGED, 3,
       a.size() + b.size() + c.size(), {}},
      {"17 bytes after one member", concat(fa, Bytes(17, 0)), KELM_DAMAGED_INPUT, "Damaged trailer",
       KELM_TRAILER_DAMAGED, 1, a.size(), {}},
      // More are a member that is none.
      {"junk after a member", concat(fa, make_random(300, 1)), KELM_DAMAGED_INPUT, "", -1, 2, a.size(), {}},
      {"a plain stream after a member", concat(fa, compress(c, false)), KELM_DAMAGED_INPUT,
       named + "Damaged trailer", KELM_TRAILER_DAMAGED, 2, a.size() + c.size(), concat(a, c)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Seen seen = expand_every_way(k.file);
    EXPECT_EQ(seen.members, k.members);
    if (k.status != -1) {
      EXPECT_EQ(seen.status, k.status) << seen.message;
    } else {
      EXPECT_NE(seen.status, KELM_OK);
    }
    if (!k.message.empty()) {
      EXPECT_EQ(seen.message, k.message);
    } else if (seen.status == KELM_DAMAGED_INPUT || seen.status == KELM_CHECKSUM_MISMATCH ||
               seen.status == KELM_LENGTH_MISMATCH) {
      EXPECT_EQ(seen.message.rfind("Member " + std::to_string(k.members) + " at byte ", 0), 0u) << seen.message;
    }
    if (k.outcome != -1) {
      EXPECT_EQ(seen.outcome, k.outcome);
    }
    EXPECT_GE(seen.output.size(), k.restored);
    const Bytes whole = k.whole.empty() ? concat(concat(a, b), c) : k.whole;
    size_t common = std::min(k.restored, whole.size());
    EXPECT_TRUE(Bytes(seen.output.begin(), seen.output.begin() + long(std::min(common, seen.output.size()))) ==
                Bytes(whole.begin(), whole.begin() + long(std::min(common, seen.output.size()))));
    EXPECT_EQ(seen.offset, k.members == 1 ? 0 : k.members == 2 ? second : second + fb.size());
  }
}

// The output limit is of all members together.
TEST(Members, TheOutputLimitCountsEveryMember) {
  const Bytes a = make_text(70000, 11);
  const Bytes b = make_text(90000, 12);
  const Bytes file = concat(compress(a, true), compress(b, true));
  for (size_t limit : {a.size() - 1, a.size(), a.size() + 1, a.size() + b.size() - 1}) {
    SCOPED_TRACE(limit);
    Seen seen = expand_every_way(file, limit);
    EXPECT_EQ(seen.status, KELM_OUTPUT_LIMIT);
    EXPECT_EQ(seen.message, "Output limit reached");
    EXPECT_LE(seen.output.size(), limit);
  }
  Seen whole = expand_every_way(file, a.size() + b.size());
  EXPECT_EQ(whole.status, KELM_OK);
  EXPECT_TRUE(whole.output == concat(a, b));
}

// Other codings tell of no members.
TEST(Members, OnlyAFramedExpansionCountsMembers) {
  EXPECT_EQ(kelm_run_member_count(nullptr), 0u);
  EXPECT_EQ(kelm_run_member_offset(nullptr), 0u);
  const Bytes a = make_text(1000, 2);
  const Bytes joined = concat(compress(a, true), compress(a, true));
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(kelm_run_member_count(run), 0u);
  Bytes out(10000);
  size_t size = 0;
  kelm_run_set_trailer(run, 1);
  ASSERT_EQ(kelm_run_expand_into(run, joined.data(), joined.size(), out.data(), out.size(), &size), KELM_OK);
  EXPECT_EQ(kelm_run_member_count(run), 2u);
  // A plain expansion restores the first stream only, as it always has.
  kelm_run_set_trailer(run, 0);
  ASSERT_EQ(kelm_run_expand_into(run, joined.data(), joined.size(), out.data(), out.size(), &size), KELM_OK);
  EXPECT_EQ(size, a.size());
  EXPECT_EQ(kelm_run_member_count(run), 0u);
  kelm_run_set_trailer(run, 1);
  ASSERT_EQ(kelm_run_compress_into(run, a.data(), a.size(), out.data(), out.size(), &size), KELM_OK);
  EXPECT_EQ(kelm_run_member_count(run), 0u);
  kelm_run_free(run);
}

}  // namespace
