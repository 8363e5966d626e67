// Joined .klm files through the programs: klm -d, -t, klmcat and UnKelm
// restore every member, klm -l lists every member, and damage in a
// middle member fails the file; UnKelm still restores a single stream
// followed by other bytes as it always has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/kelm.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"

namespace {

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes framed_of(const Bytes& input) {
  Bytes stream = harness_compress(input).output;
  uint8_t trailer[KELM_TRAILER_SIZE];
  kelm_trailer_write(trailer, input.size(), kelm_checksum(0, input.data(), input.size()));
  return concat(stream, Bytes(trailer, trailer + KELM_TRAILER_SIZE));
}

Bytes announcement(uint64_t next_size) {
  Bytes bytes{0xFF, 0x00, 0xA5};
  for (int i = 0; i < 6; i++) bytes.push_back(uint8_t(next_size >> (8 * i)));
  uint8_t trailer[KELM_TRAILER_SIZE];
  kelm_trailer_write(trailer, 0, 0);
  return concat(bytes, Bytes(trailer, trailer + KELM_TRAILER_SIZE));
}

ProcessResult run_as(const char* argument0, const char* program, const std::vector<std::string>& operands,
                     const std::string& cwd) {
  std::vector<std::string> args{argument0};
  args.insert(args.end(), operands.begin(), operands.end());
  return run_process(program_path(program), args, cwd);
}

struct Joined {
  const char* name;
  Bytes file;
  Bytes original;
  const char* check;  // klm -l's check column
};

std::vector<Joined> joined_files() {
  const Bytes a = make_text(40000, 21);
  const Bytes b = make_random(3000, 22);
  const Bytes one{'z'};
  const Bytes fa = framed_of(a), fb = framed_of(b), fe = framed_of({}), fo = framed_of(one);
  const Bytes announced = concat(concat(announcement(fa.size()), fa), concat(announcement(fo.size()), fo));
  return {
      {"two", concat(fa, fb), concat(a, b), "crc32c*2"},
      {"three", concat(concat(fa, fe), fo), concat(a, one), "crc32c*3"},
      {"announced", announced, concat(a, one), "crc32c*2"},
      {"announced, then one without", concat(announced, fb), concat(concat(a, one), b), "crc32c*3"},
      {"one without, then announced", concat(fb, announced), concat(b, concat(a, one)), "crc32c*3"},
  };
}

TEST(JoinedPrograms, EveryWayRestoresEveryMember) {
  for (const Joined& j : joined_files()) {
    SCOPED_TRACE(j.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("j.klm"), j.file));
    ProcessResult test = run_as("klm", "klm", {"-t", "j.klm"}, dir.path());
    EXPECT_EQ(test.status, 0) << test.err;
    ProcessResult cat = run_as("klmcat", "klm", {"j.klm"}, dir.path());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(Bytes(cat.out.begin(), cat.out.end()) == j.original) << cat.out.size() << " bytes";
    ProcessResult unkelm = run_as("UnKelm", "UnKelm", {"j.klm", "j.unkelm"}, dir.path());
    EXPECT_EQ(unkelm.status, 0) << unkelm.out;
    EXPECT_TRUE(read_file(dir.file("j.unkelm")) == j.original);
    ProcessResult restore = run_as("klm", "klm", {"-d", "j.klm"}, dir.path());
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(read_file(dir.file("j")) == j.original);
    // The listing walks the announcements and decodes members joined
    // without them: every member counted once, announcements not.
    ASSERT_TRUE(write_file(dir.file("j.klm"), j.file));
    ProcessResult list = run_as("klm", "klm", {"-l", "j.klm"}, dir.path());
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(" " + std::to_string(j.original.size()) + " "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(std::string(" ") + j.check + " "), std::string::npos) << list.out;
  }
}

TEST(JoinedPrograms, DamageInTheMiddleMemberFailsAndStreamsWithOtherBytesStayAsTheyWere) {
  const Bytes a = make_text(30000, 31), b = make_text(20000, 32), c = make_text(500, 33);
  const Bytes fa = framed_of(a), fb = framed_of(b), fc = framed_of(c);
  Bytes damaged = concat(concat(fa, fb), fc);
  damaged[fa.size() + fb.size() - 8] ^= 1;  // the middle member's checksum
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("d.klm"), damaged));
  ProcessResult test = run_as("klm", "klm", {"-t", "d.klm"}, dir.path());
  EXPECT_EQ(test.status, 1);
  EXPECT_EQ(test.err, "klm: d.klm: damaged (checksum mismatch)\n");
  // A listing that cannot decode the members falls back on the last trailer.
  ProcessResult list = run_as("klm", "klm", {"-l", "d.klm"}, dir.path());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("          500 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" crc32c d.klm"), std::string::npos) << list.out;
  ProcessResult unkelm = run_as("UnKelm", "UnKelm", {"d.klm", "d.out"}, dir.path());
  EXPECT_NE(unkelm.status, 0);
  EXPECT_NE(unkelm.out.find("Member 2 at byte " + std::to_string(fa.size()) + ": Checksum mismatch"),
            std::string::npos)
      << unkelm.out;

  // A single stream, plain or framed, and bytes after it that are no
  // member: UnKelm restores the stream, as it always has.
  const Bytes plain = harness_compress(a).output;
  struct Tail {
    const char* what;
    Bytes file;
  };
  const Tail tails[] = {
      {"a plain stream and random bytes", concat(plain, make_random(100, 3))},
      {"a framed file and 17 zeros", concat(fa, Bytes(17, 0))},
      {"a framed file and a plain stream", concat(fa, harness_compress(c).output)},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.what);
    ASSERT_TRUE(write_file(dir.file("t.kelm"), t.file));
    ProcessResult run = run_as("UnKelm", "UnKelm", {"t.kelm", "t.out"}, dir.path());
    if (std::string(t.what) == "a framed file and a plain stream") {
      // The framed file's trailer and more: a joined file whose second
      // member lacks its trailer.
      EXPECT_NE(run.status, 0) << run.out;
    } else {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_TRUE(read_file(dir.file("t.out")) == a);
    }
  }
}

}  // namespace
