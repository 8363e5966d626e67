// The blocks calls: an input cut into members coded on several threads, and
// such files restored on several. The bytes must not depend on the threads,
// every member must be a framed file that the one-stream calls restore, and
// damage, hostile announcements and failing callbacks must end the whole job
// cleanly, naming the member.
#include <gtest/gtest.h>
#include <sched.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelm.h"
#include "tests/support/memory_io.h"
#include "tools/samples.h"

namespace {

constexpr size_t BLOCK = 64 << 10;

struct Coded {
  int status = -1;
  Bytes bytes;
  std::string message;
  unsigned long long members = 0;
  unsigned threads = 0;
};

// Reads come in pieces of `chunk` bytes, so that blocks straddle reads.
Coded blocks_compress(const Bytes& input, unsigned threads, unsigned long long block = BLOCK, size_t chunk = 5000) {
  Coded coded;
  kelm_blocks* b = kelm_blocks_create(threads, block);
  if (b == nullptr) return coded;
  MemorySource source{input, chunk};
  MemorySink sink;
  coded.status = kelm_blocks_compress(b, MemorySource::read, &source, MemorySink::write, &sink);
  coded.bytes = sink.bytes;
  coded.message = kelm_blocks_message(b);
  coded.members = kelm_blocks_members(b);
  coded.threads = kelm_blocks_threads(b);
  EXPECT_EQ(kelm_blocks_bytes_read(b), input.size());
  EXPECT_EQ(kelm_blocks_bytes_written(b), sink.bytes.size());
  EXPECT_EQ(source.calls_after_finish, 0);
  kelm_blocks_free(b);
  return coded;
}

Coded blocks_expand(const Bytes& file, unsigned threads, unsigned long long max_size = ~0ULL, size_t chunk = 7000) {
  Coded coded;
  kelm_blocks* b = kelm_blocks_create(threads, BLOCK);
  if (b == nullptr) return coded;
  MemorySource source{file, chunk};
  MemorySink sink;
  coded.status = kelm_blocks_expand(b, MemorySource::read, &source, MemorySink::write, &sink, max_size);
  coded.bytes = sink.bytes;
  coded.message = kelm_blocks_message(b);
  coded.members = kelm_blocks_members(b);
  coded.threads = kelm_blocks_threads(b);
  EXPECT_EQ(kelm_blocks_bytes_written(b), sink.bytes.size());
  EXPECT_EQ(source.calls_after_finish, 0);
  kelm_blocks_free(b);
  return coded;
}

// What a run with the trailer on writes or restores.
Coded framed(bool compress, const Bytes& input) {
  Coded coded;
  kelm_run* run = kelm_run_create();
  if (run == nullptr) return coded;
  kelm_run_set_trailer(run, 1);
  MemorySource source{input};
  MemorySink sink;
  coded.status = compress ? kelm_run_compress(run, MemorySource::read, &source, MemorySink::write, &sink)
                          : kelm_run_expand(run, MemorySource::read, &source, MemorySink::write, &sink);
  coded.bytes = sink.bytes;
  coded.message = kelm_run_message(run);
  kelm_run_free(run);
  return coded;
}

uint64_t announced_size(const Bytes& file, size_t at) {
  uint64_t size = 0;
  for (int i = 0; i < 6; i++) size |= uint64_t(file[at + 3 + i]) << (8 * i);
  return size;
}

struct Member {
  size_t at;  // of the member, after its announcement
  size_t size;
};

// The members of a file of several blocks, found by their announcements
// alone; every announcement must be the 25 bytes of the layout.
std::vector<Member> members_of(const Bytes& file) {
  const Bytes empty_stream = framed(true, Bytes{}).bytes;
  std::vector<Member> members;
  size_t at = 0;
  while (at < file.size()) {
    EXPECT_LE(at + KELM_ANNOUNCEMENT_SIZE, file.size());
    if (at + KELM_ANNOUNCEMENT_SIZE > file.size()) break;
    const uint8_t* a = file.data() + at;
    EXPECT_EQ(a[0], empty_stream[0]);
    EXPECT_EQ(a[1], empty_stream[1]);
    EXPECT_EQ(a[2], 0xA5);
    EXPECT_TRUE(std::equal(a + 9, a + 25, empty_stream.end() - KELM_TRAILER_SIZE));
    uint64_t size = announced_size(file, at);
    members.push_back(Member{at + KELM_ANNOUNCEMENT_SIZE, size_t(size)});
    at += KELM_ANNOUNCEMENT_SIZE + size;
  }
  EXPECT_EQ(at, file.size());
  return members;
}

Bytes mixed_input(size_t size) {
  Bytes input = make_text(size / 2, 41);
  Bytes noise = make_random(size / 6, 42);
  input.insert(input.end(), noise.begin(), noise.end());
  Bytes more = make_text(size - input.size(), 43);
  input.insert(input.end(), more.begin(), more.end());
  return input;
}

TEST(Blocks, ThreadsGiveTheSameBytesAndEveryMemberRestoresAlone) {
  const Bytes input = mixed_input(9 * BLOCK + 1234);
  Coded one = blocks_compress(input, 1);
  ASSERT_EQ(one.status, KELM_OK) << one.message;
  EXPECT_EQ(one.threads, 1u);
  EXPECT_EQ(one.members, 10u);
  for (unsigned threads : {2u, 8u}) {
    Coded many = blocks_compress(input, threads, BLOCK, 777);
    ASSERT_EQ(many.status, KELM_OK) << many.message;
    EXPECT_EQ(many.threads, threads);
    EXPECT_TRUE(many.bytes == one.bytes) << threads << " threads";
  }
  // Two members keep two threads at work, however many were started.
  EXPECT_EQ(blocks_compress(mixed_input(2 * BLOCK), 8).threads, 2u);
  std::vector<Member> members = members_of(one.bytes);
  ASSERT_EQ(members.size(), 10u);
  for (size_t i = 0; i < members.size(); i++) {
    SCOPED_TRACE(::testing::Message() << "member " << i);
    const Member& m = members[i];
    Bytes member(one.bytes.begin() + long(m.at), one.bytes.begin() + long(m.at + m.size));
    Bytes block(input.begin() + long(i * BLOCK), input.begin() + long(std::min(input.size(), (i + 1) * BLOCK)));
    EXPECT_TRUE(member == framed(true, block).bytes);
    Coded restored = framed(false, member);
    EXPECT_EQ(restored.status, KELM_OK);
    EXPECT_TRUE(restored.bytes == block);
    Bytes announcement(one.bytes.begin() + long(m.at - KELM_ANNOUNCEMENT_SIZE), one.bytes.begin() + long(m.at));
    Coded nothing = framed(false, announcement);
    EXPECT_EQ(nothing.status, KELM_OK) << nothing.message;
    EXPECT_TRUE(nothing.bytes.empty());
  }
  for (unsigned threads : {1u, 3u, 8u}) {
    Coded restored = blocks_expand(one.bytes, threads);
    EXPECT_EQ(restored.status, KELM_OK) << restored.message;
    EXPECT_EQ(restored.members, 10u);
    EXPECT_TRUE(restored.bytes == input) << threads << " threads";
  }
}

TEST(Blocks, SizesAroundOneBlock) {
  struct Case {
    const char* name;
    size_t size;
    size_t members;  // 1: no announcement, exactly the framed run's bytes
  };
  const Case cases[] = {
      {"empty", 0, 1},
      {"one byte", 1, 1},
      {"one block less a byte", BLOCK - 1, 1},
      {"one block", BLOCK, 1},
      {"one block and a byte", BLOCK + 1, 2},
      {"two blocks", 2 * BLOCK, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = make_text(c.size, 51);
    for (unsigned threads : {1u, 4u}) {
      // Reads of a whole block and more, so that the block and the byte
      // after it come in one read.
      Coded coded = blocks_compress(input, threads, BLOCK, 3 * BLOCK);
      ASSERT_EQ(coded.status, KELM_OK) << coded.message;
      EXPECT_EQ(coded.members, c.members);
      if (c.members == 1) {
        EXPECT_TRUE(coded.bytes == framed(true, input).bytes);
      } else {
        std::vector<Member> members = members_of(coded.bytes);
        EXPECT_EQ(members.size(), c.members);
        EXPECT_EQ(members.back().size,
                  framed(true, Bytes(input.begin() + long(BLOCK * (c.members - 1)), input.end())).bytes.size());
      }
      for (unsigned expanding : {1u, 4u}) {
        Coded restored = blocks_expand(coded.bytes, expanding);
        EXPECT_EQ(restored.status, KELM_OK) << restored.message;
        EXPECT_TRUE(restored.bytes == input);
        // Every reader of framed files restores the same.
        Coded one_stream = framed(false, coded.bytes);
        if (c.members == 1) {
          EXPECT_EQ(one_stream.status, KELM_OK);
          EXPECT_TRUE(one_stream.bytes == input);
        }
      }
    }
  }
}

TEST(Blocks, InputWithoutAnnouncementsRestoresAsTheFramedExpansion) {
  const Bytes input = make_text(30000, 61);
  const Bytes file = framed(true, input).bytes;
  Bytes plain_stream;
  {
    void* dst = nullptr;
    size_t size = 0;
    ASSERT_EQ(kelm_compress_buffer(input.data(), input.size(), &dst, &size), KELM_OK);
    plain_stream.assign(static_cast<uint8_t*>(dst), static_cast<uint8_t*>(dst) + size);
    kelm_free(dst);
  }
  Bytes damaged = file;
  damaged[damaged.size() / 2] ^= 0x10;
  Bytes tail_damaged = file;
  tail_damaged[tail_damaged.size() - 20] ^= 0x01;
  for (const Bytes* case_file : std::vector<const Bytes*>{&file, &plain_stream, &damaged, &tail_damaged}) {
    Coded expected = framed(false, *case_file);
    Coded got = blocks_expand(*case_file, 4);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.message, expected.message);
    EXPECT_TRUE(got.bytes == expected.bytes);
  }
  // Two files of several blocks joined, then a file without announcements:
  // that one is the rest of the input, for the framed expansion.
  const Bytes many = mixed_input(3 * BLOCK + 10);
  const Bytes blocks_file = blocks_compress(many, 2).bytes;
  Bytes joined = blocks_file;
  joined.insert(joined.end(), blocks_file.begin(), blocks_file.end());
  joined.insert(joined.end(), file.begin(), file.end());
  Coded restored = blocks_expand(joined, 4);
  EXPECT_EQ(restored.status, KELM_OK) << restored.message;
  EXPECT_EQ(restored.members, 9u);
  Bytes expected = many;
  expected.insert(expected.end(), many.begin(), many.end());
  expected.insert(expected.end(), input.begin(), input.end());
  EXPECT_TRUE(restored.bytes == expected);
  // The rest's failure names where it starts.
  joined.back() ^= 0x01;
  Coded failed = blocks_expand(joined, 4);
  EXPECT_EQ(failed.status, KELM_DAMAGED_INPUT);
  EXPECT_EQ(failed.message.rfind("Member 9, at byte " + std::to_string(2 * blocks_file.size()), 0), 0u)
      << failed.message;
}

TEST(Blocks, DamagedMiddleMemberFailsTheJobNamingIt) {
  const Bytes input = mixed_input(5 * BLOCK);
  const Bytes file = blocks_compress(input, 4).bytes;
  std::vector<Member> members = members_of(file);
  ASSERT_EQ(members.size(), 5u);
  const Member& middle = members[2];
  const std::string named = "Member 3, at byte " + std::to_string(middle.at) + " of the input";
  struct Case {
    const char* name;
    size_t at;  // the byte flipped, in the middle member
  };
  const Case cases[] = {{"its stream", middle.at + middle.size / 3},
                        {"its trailer's checksum", middle.at + middle.size - 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = file;
    damaged[c.at] ^= 0x04;
    for (unsigned threads : {1u, 4u}) {
      Coded got = blocks_expand(damaged, threads);
      EXPECT_TRUE(got.status == KELM_DAMAGED_INPUT || got.status == KELM_CHECKSUM_MISMATCH ||
                  got.status == KELM_LENGTH_MISMATCH)
          << kelm_status_message(got.status);
      EXPECT_EQ(got.message.rfind(named, 0), 0u) << got.message;
      EXPECT_EQ(got.members, 2u);
      // The members before it are written whole, and nothing of those after.
      ASSERT_GE(got.bytes.size(), 2 * BLOCK);
      EXPECT_TRUE(std::equal(input.begin(), input.begin() + 2 * BLOCK, got.bytes.begin()));
      EXPECT_LE(got.bytes.size(), 3 * BLOCK);
    }
  }
}

TEST(Blocks, HostileAnnouncementsFailCleanly) {
  const Bytes input = mixed_input(3 * BLOCK);
  const Bytes file = blocks_compress(input, 2).bytes;
  std::vector<Member> members = members_of(file);
  ASSERT_EQ(members.size(), 3u);
  const size_t second = members[1].at - KELM_ANNOUNCEMENT_SIZE;  // its announcement
  struct Case {
    const char* name;
    uint64_t size;  // announced for the second member
    bool cut;       // the file ends after that announcement
  };
  const Case cases[] = {
      {"the largest size six bytes hold", (uint64_t(1) << 48) - 1, false},
      {"zero", 0, false},
      {"less than a trailer", 10, false},
      {"past the end", file.size(), false},
      {"one byte past the end", members[1].size + 1, true},
      {"one byte short", members[1].size - 1, false},
      {"one byte long", members[1].size + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes hostile = file;
    if (c.cut) hostile.resize(members[1].at + members[1].size);
    for (int i = 0; i < 6; i++) hostile[second + 3 + i] = uint8_t(c.size >> (8 * i));
    for (unsigned threads : {1u, 4u}) {
      Coded got = blocks_expand(hostile, threads);
      EXPECT_TRUE(got.status == KELM_DAMAGED_INPUT || got.status == KELM_LENGTH_MISMATCH ||
                  got.status == KELM_CHECKSUM_MISMATCH)
          << kelm_status_message(got.status) << ": " << got.message;
      EXPECT_EQ(got.message.rfind("Member 2, at byte " + std::to_string(members[1].at), 0), 0u) << got.message;
      ASSERT_GE(got.bytes.size(), BLOCK);
      EXPECT_TRUE(std::equal(input.begin(), input.begin() + BLOCK, got.bytes.begin()));
    }
  }
  // An announcement with nothing after it, at the start of the input.
  Bytes alone(file.begin(), file.begin() + KELM_ANNOUNCEMENT_SIZE);
  Coded got = blocks_expand(alone, 2);
  EXPECT_EQ(got.status, KELM_DAMAGED_INPUT);
  EXPECT_EQ(got.message.rfind("Member 1, at byte 25 of the input", 0), 0u) << got.message;
  EXPECT_TRUE(got.bytes.empty());
}

TEST(Blocks, FailingCallbacksEndTheWholeJob) {
  const Bytes input = mixed_input(12 * BLOCK);
  const Bytes file = blocks_compress(input, 4).bytes;
  for (unsigned threads : {1u, 6u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    for (bool compress : {true, false}) {
      SCOPED_TRACE(compress ? "compressing" : "expanding");
      kelm_blocks* b = kelm_blocks_create(threads, BLOCK);
      ASSERT_NE(b, nullptr);
      MemorySource source{compress ? input : file, 10000};
      // The third write: a member in the middle of the job, while workers
      // code the ones after it.
      MemorySink sink;
      sink.fail_call = 3;
      int status = compress ? kelm_blocks_compress(b, MemorySource::read, &source, MemorySink::write, &sink)
                            : kelm_blocks_expand(b, MemorySource::read, &source, MemorySink::write, &sink, ~0ULL);
      EXPECT_EQ(status, KELM_WRITE_FAILED);
      EXPECT_STREQ(kelm_blocks_message(b), "Error writing");
      EXPECT_EQ(sink.calls_after_failure, 0);
      MemorySource failing{compress ? input : file, 10000};
      failing.fail_at = compress ? 5 * BLOCK : file.size() / 2;
      MemorySink out;
      status = compress ? kelm_blocks_compress(b, MemorySource::read, &failing, MemorySink::write, &out)
                        : kelm_blocks_expand(b, MemorySource::read, &failing, MemorySink::write, &out, ~0ULL);
      EXPECT_EQ(status, KELM_READ_FAILED);
      EXPECT_STREQ(kelm_blocks_message(b), "Error reading");
      EXPECT_EQ(failing.calls_after_finish, 0);
      // The object codes on after a failed job.
      MemorySource again{compress ? input : file, 10000};
      MemorySink whole;
      status = compress ? kelm_blocks_compress(b, MemorySource::read, &again, MemorySink::write, &whole)
                        : kelm_blocks_expand(b, MemorySource::read, &again, MemorySink::write, &whole, ~0ULL);
      EXPECT_EQ(status, KELM_OK);
      EXPECT_TRUE(whole.bytes == (compress ? file : input));
      kelm_blocks_free(b);
    }
  }
}

// A callback that throws ends the job as one that reports a failure does,
// naming the cause, and the object is free to code the next input in full.
struct Throwing {
  MemorySource source;
  MemorySink sink;
  int throw_read_at = -1, throw_write_at = -1, throw_report_at = -1;
  int reads = 0, writes = 0, reports = 0;

  static ptrdiff_t read(void* user, void* buffer, size_t capacity) {
    auto* t = static_cast<Throwing*>(user);
    if (t->reads++ == t->throw_read_at) throw std::runtime_error("read");
    return MemorySource::read(&t->source, buffer, capacity);
  }
  static int write(void* user, const void* data, size_t size) {
    auto* t = static_cast<Throwing*>(user);
    if (t->writes++ == t->throw_write_at) throw std::runtime_error("write");
    return MemorySink::write(&t->sink, data, size);
  }
  static void report(void* user, unsigned long long, unsigned long long) {
    auto* t = static_cast<Throwing*>(user);
    if (t->reports++ == t->throw_report_at) throw std::runtime_error("report");
  }
};

TEST(Blocks, ThrowingCallbacksEndTheJobAndLeaveTheObjectFree) {
  const Bytes input = mixed_input(6 * BLOCK);
  const Bytes file = blocks_compress(input, 4).bytes;
  struct Case {
    const char* name;
    int read_at, write_at, report_at;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"read", 3, -1, -1, KELM_READ_FAILED, "The read callback threw an exception"},
      {"write", -1, 2, -1, KELM_WRITE_FAILED, "The write callback threw an exception"},
      {"report", -1, -1, 4, KELM_CANCELLED, "The progress callback threw an exception"},
  };
  for (unsigned threads : {1u, 4u}) {
    for (bool compress : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << threads << " threads, "
                                          << (compress ? "compressing" : "expanding"));
        kelm_blocks* b = kelm_blocks_create(threads, BLOCK);
        ASSERT_NE(b, nullptr);
        Throwing t{MemorySource{compress ? input : file, 10000}, MemorySink{}, c.read_at, c.write_at, c.report_at};
        kelm_blocks_set_progress(b, Throwing::report, &t);
        int status = compress ? kelm_blocks_compress(b, Throwing::read, &t, Throwing::write, &t)
                              : kelm_blocks_expand(b, Throwing::read, &t, Throwing::write, &t, ~0ULL);
        EXPECT_EQ(status, c.status);
        EXPECT_STREQ(kelm_blocks_message(b), c.message);
        kelm_blocks_set_progress(b, nullptr, nullptr);
        Coded again;
        MemorySource source{compress ? input : file, 10000};
        MemorySink whole;
        status = compress ? kelm_blocks_compress(b, MemorySource::read, &source, MemorySink::write, &whole)
                          : kelm_blocks_expand(b, MemorySource::read, &source, MemorySink::write, &whole, ~0ULL);
        EXPECT_EQ(status, KELM_OK);
        EXPECT_TRUE(whole.bytes == (compress ? file : input));
        kelm_blocks_free(b);
      }
    }
  }
}

TEST(Blocks, OutputLimitStopsAtTheLimit) {
  const Bytes input = mixed_input(4 * BLOCK);
  const Bytes file = blocks_compress(input, 2).bytes;
  for (size_t limit : {size_t(0), size_t(1000), BLOCK, 2 * BLOCK + 5, 4 * BLOCK - 1}) {
    SCOPED_TRACE(limit);
    Coded got = blocks_expand(file, 3, limit);
    EXPECT_EQ(got.status, KELM_OUTPUT_LIMIT);
    EXPECT_EQ(got.bytes.size(), limit);
    EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), input.begin()));
  }
  Coded exact = blocks_expand(file, 3, 4 * BLOCK);
  EXPECT_EQ(exact.status, KELM_OK);
  EXPECT_TRUE(exact.bytes == input);
}

// Threads 0 is the cores the calling thread may run on, not the machine's:
// under an affinity of two cores, two threads (or fewer, under a quota), and
// kelm_cores says so.
TEST(Blocks, ThreadsZeroCountsTheCoresThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "fewer than three cores to choose from";
  const Bytes input = make_text(8 * BLOCK, 71);
  unsigned unrestricted = blocks_compress(input, 0).threads;
  EXPECT_GE(unrestricted, 1u);
  EXPECT_EQ(unrestricted, std::min(kelm_cores(), 8u));  // never more threads than members
  unsigned restricted = 0;
  unsigned cores = 0;
  std::thread narrowed([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; cpu++) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_SET(cpu, &two);
      kept++;
    }
    if (sched_setaffinity(0, sizeof two, &two) != 0) return;
    restricted = blocks_compress(input, 0).threads;
    cores = kelm_cores();
  });
  narrowed.join();
  EXPECT_EQ(restricted, std::min(2u, unrestricted));
  EXPECT_EQ(cores, restricted);
}

struct ProgressLog {
  kelm_blocks* b = nullptr;
  std::vector<std::pair<unsigned long long, unsigned long long>> reports;
  int nested = -1;
};

void note_progress(void* user, unsigned long long in, unsigned long long out) {
  auto* log = static_cast<ProgressLog*>(user);
  log->reports.emplace_back(in, out);
  if (log->nested == -1) {
    MemorySource source{Bytes(10, 'x')};
    MemorySink sink;
    log->nested = kelm_blocks_compress(log->b, MemorySource::read, &source, MemorySink::write, &sink);
  }
}

TEST(Blocks, ArgumentsProgressAndCallsFromInside) {
  EXPECT_EQ(kelm_blocks_create(4, 0), nullptr);
  EXPECT_EQ(kelm_blocks_create(4, KELM_BLOCK_SIZE_MAX + 1), nullptr);
  kelm_blocks_free(nullptr);
  kelm_blocks_set_progress(nullptr, note_progress, nullptr);
  MemorySource source{Bytes(100, 'a')};
  MemorySink sink;
  EXPECT_EQ(kelm_blocks_compress(nullptr, MemorySource::read, &source, MemorySink::write, &sink), KELM_BAD_ARGUMENT);
  EXPECT_EQ(kelm_blocks_expand(nullptr, MemorySource::read, &source, MemorySink::write, &sink, 0), KELM_BAD_ARGUMENT);
  EXPECT_STREQ(kelm_blocks_message(nullptr), "No blocks object");
  EXPECT_EQ(kelm_blocks_bytes_read(nullptr), 0u);
  EXPECT_EQ(kelm_blocks_bytes_written(nullptr), 0u);
  EXPECT_EQ(kelm_blocks_members(nullptr), 0u);
  EXPECT_EQ(kelm_blocks_threads(nullptr), 0u);

  kelm_blocks* b = kelm_blocks_create(0, BLOCK);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kelm_blocks_compress(b, nullptr, nullptr, MemorySink::write, &sink), KELM_BAD_ARGUMENT);
  EXPECT_STREQ(kelm_blocks_message(b), "No read callback");
  EXPECT_EQ(kelm_blocks_expand(b, MemorySource::read, &source, nullptr, nullptr, 0), KELM_BAD_ARGUMENT);
  EXPECT_STREQ(kelm_blocks_message(b), "No write callback");
  EXPECT_EQ(source.calls, 0u);

  const Bytes input = mixed_input(6 * BLOCK + 3);
  ProgressLog log;
  log.b = b;
  kelm_blocks_set_progress(b, note_progress, &log);
  MemorySource from{input, 9000};
  MemorySink to;
  ASSERT_EQ(kelm_blocks_compress(b, MemorySource::read, &from, MemorySink::write, &to), KELM_OK);
  EXPECT_EQ(log.nested, KELM_RUN_IN_USE);
  ASSERT_FALSE(log.reports.empty());
  for (size_t i = 1; i < log.reports.size(); i++) {
    EXPECT_GE(log.reports[i].first, log.reports[i - 1].first);
    EXPECT_GE(log.reports[i].second, log.reports[i - 1].second);
  }
  EXPECT_EQ(log.reports.back(), std::make_pair((unsigned long long)input.size(), (unsigned long long)to.bytes.size()));
  EXPECT_TRUE(to.bytes == blocks_compress(input, 1).bytes);
  kelm_blocks_set_progress(b, nullptr, nullptr);
  kelm_blocks_free(b);
}

void free_from_inside(void* user, unsigned long long, unsigned long long) {
  auto** b = static_cast<kelm_blocks**>(user);
  if (*b == nullptr) return;
  kelm_blocks_free(*b);
  *b = nullptr;
}

// Freed from its own progress report, the object codes on to the job's end
// and is freed then (the sanitizer build sees any use after the free).
TEST(Blocks, FreedFromItsCallbackFinishesTheJobFirst) {
  const Bytes input = mixed_input(5 * BLOCK);
  const Bytes expected = blocks_compress(input, 1).bytes;
  for (unsigned threads : {1u, 4u}) {
    kelm_blocks* b = kelm_blocks_create(threads, BLOCK);
    ASSERT_NE(b, nullptr);
    kelm_blocks* freed = b;
    kelm_blocks_set_progress(b, free_from_inside, &freed);
    MemorySource source{input, 4000};
    MemorySink sink;
    EXPECT_EQ(kelm_blocks_compress(b, MemorySource::read, &source, MemorySink::write, &sink), KELM_OK);
    EXPECT_EQ(freed, nullptr);
    EXPECT_TRUE(sink.bytes == expected);
  }
}

}  // namespace
