// Runs on several threads at once share nothing: each gives the bytes, the
// progress calls and the counters it gives alone. `make test-thread` runs
// this file under ThreadSanitizer, which also reports any data two runs
// touch without order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "kelm.h"
#include "tests/support/memory_io.h"
#include "tools/samples.h"

namespace {

struct Outcome {
  int status = -1;
  Bytes output;
  std::vector<unsigned long long> progress;
  unsigned long long bytes_read = 0;
  unsigned long long bytes_written = 0;
  bool operator==(const Outcome&) const = default;
};

void note_progress(void* user, unsigned long long input_bytes) {
  static_cast<std::vector<unsigned long long>*>(user)->push_back(input_bytes);
}

enum Direction { COMPRESS, EXPAND };

Outcome with_run(Direction direction, const Bytes& input) {
  Outcome outcome;
  kelm_run* run = kelm_run_create();
  if (run == nullptr) return outcome;
  kelm_run_set_progress(run, note_progress, &outcome.progress);
  // Short reads, so that the threads go back and forth between the library
  // and their callbacks often.
  MemorySource source{input, 1000};
  MemorySink sink;
  outcome.status = direction == COMPRESS ? kelm_run_compress(run, MemorySource::read, &source, MemorySink::write, &sink)
                                         : kelm_run_expand(run, MemorySource::read, &source, MemorySink::write, &sink);
  outcome.output = std::move(sink.bytes);
  outcome.bytes_read = kelm_run_bytes_read(run);
  outcome.bytes_written = kelm_run_bytes_written(run);
  kelm_run_free(run);
  return outcome;
}

Outcome with_buffer(Direction direction, const Bytes& input) {
  Outcome outcome;
  void* dst = nullptr;
  size_t size = 0;
  outcome.status = direction == COMPRESS ? kelm_compress_buffer(input.data(), input.size(), &dst, &size)
                                         : kelm_expand_buffer(input.data(), input.size(), SIZE_MAX, &dst, &size);
  if (dst != nullptr) outcome.output.assign(static_cast<uint8_t*>(dst), static_cast<uint8_t*>(dst) + size);
  kelm_free(dst);
  return outcome;
}

using Call = Outcome (*)(Direction, const Bytes&);

// Each input in a thread of its own, all started at the same moment.
std::vector<Outcome> at_once(Call call, Direction direction, const std::vector<Bytes>& inputs) {
  std::vector<Outcome> outcomes(inputs.size());
  std::latch start(ptrdiff_t(inputs.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < inputs.size(); i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] = call(direction, inputs[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}

TEST(ApiThreads, RunsAtOnceGiveWhatTheyGiveOneAtATime) {
  // Different inputs, so that a state the runs shared would mix them up.
  const std::vector<Bytes> plain = {make_text(100000, 31), make_random(20000, 32)};
  for (Call call : {with_buffer, with_run}) {
    SCOPED_TRACE(call == with_buffer ? "buffer calls" : "run objects");
    std::vector<Outcome> alone;
    std::vector<Bytes> packed;
    for (const Bytes& input : plain) {
      alone.push_back(call(COMPRESS, input));
      ASSERT_EQ(alone.back().status, KELM_OK);
      packed.push_back(alone.back().output);
    }
    std::vector<Outcome> compressed = at_once(call, COMPRESS, plain);
    std::vector<Outcome> expanded = at_once(call, EXPAND, packed);
    for (size_t i = 0; i < plain.size(); i++) {
      SCOPED_TRACE(::testing::Message() << "input " << i);
      EXPECT_TRUE(compressed[i] == alone[i]);
      Outcome restored = call(EXPAND, packed[i]);
      EXPECT_EQ(restored.status, KELM_OK);
      EXPECT_EQ(restored.output, plain[i]);
      EXPECT_TRUE(expanded[i] == restored);
    }
  }
}

// The blocks calls start threads of their own: two objects coding at once,
// each on four threads, give the bytes of one thread alone, and a job
// whose write fails in the middle cancels its threads and ends cleanly.
constexpr unsigned long long BLOCK = 16 << 10;

Outcome with_blocks(Direction direction, unsigned threads, const Bytes& input, size_t fail_call = SIZE_MAX) {
  Outcome outcome;
  kelm_blocks* blocks = kelm_blocks_create(threads, BLOCK);
  if (blocks == nullptr) return outcome;
  MemorySource source{input, 3000};
  MemorySink sink;
  sink.fail_call = fail_call;
  outcome.status = direction == COMPRESS
                       ? kelm_blocks_compress(blocks, MemorySource::read, &source, MemorySink::write, &sink)
                       : kelm_blocks_expand(blocks, MemorySource::read, &source, MemorySink::write, &sink, ~0ULL);
  outcome.output = std::move(sink.bytes);
  outcome.bytes_read = kelm_blocks_bytes_read(blocks);
  outcome.bytes_written = kelm_blocks_bytes_written(blocks);
  kelm_blocks_free(blocks);
  return outcome;
}

Outcome with_four_threads(Direction direction, const Bytes& input) { return with_blocks(direction, 4, input); }

TEST(ApiThreads, BlocksOnManyThreadsGiveTheBytesOfOne) {
  const std::vector<Bytes> plain = {make_text(10 * BLOCK + 77, 33), make_random(3 * BLOCK, 34)};
  std::vector<Bytes> packed;
  for (const Bytes& input : plain) {
    Outcome one = with_blocks(COMPRESS, 1, input);
    ASSERT_EQ(one.status, KELM_OK);
    packed.push_back(one.output);
  }
  std::vector<Outcome> compressed = at_once(with_four_threads, COMPRESS, plain);
  std::vector<Outcome> expanded = at_once(with_four_threads, EXPAND, packed);
  for (size_t i = 0; i < plain.size(); i++) {
    SCOPED_TRACE(::testing::Message() << "input " << i);
    EXPECT_EQ(compressed[i].status, KELM_OK);
    EXPECT_TRUE(compressed[i].output == packed[i]);
    EXPECT_EQ(expanded[i].status, KELM_OK);
    EXPECT_TRUE(expanded[i].output == plain[i]);
  }
  for (Direction direction : {COMPRESS, EXPAND}) {
    Outcome failed = with_blocks(direction, 4, direction == COMPRESS ? plain[0] : packed[0], 2);
    EXPECT_EQ(failed.status, KELM_WRITE_FAILED);
  }
}

}  // namespace

namespace {

// One run called from two threads at once, which the header forbids: one
// call holds the run and the other is refused with KELM_RUN_IN_USE, never
// both coding on the same tables. The caller that holds the run waits in its
// first progress report until the other has returned, so the two calls
// overlap however the threads are scheduled.
enum Entry { RUN_COMPRESS, RUN_EXPAND, COMPRESS_INTO, EXPAND_INTO, PUSH };

struct Race {
  int id = 0;
  std::atomic<int> returned{0};
  std::atomic<int> holders{0};  // calls that reached the progress report
};

thread_local int race_held = -1;  // the race whose object this thread's call held

void race_hold(Race* race) {
  if (race_held == race->id) return;
  race_held = race->id;
  race->holders++;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (race->returned.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

void race_progress(void* user, unsigned long long) { race_hold(static_cast<Race*>(user)); }

// Makes call(0) and call(1) at once, each on a thread of its own: exactly one
// must hold the object and code, the other be refused.
template <typename Call>
void race_two_calls(Race* race, int round, Call call) {
  int status[2] = {-1, -1};
  std::latch start(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      status[i] = call(i);
      race->returned++;
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(race->holders.load(), 1) << "round " << round;
  int refused = status[0] == KELM_RUN_IN_USE ? 0 : 1;
  EXPECT_EQ(status[refused], KELM_RUN_IN_USE) << "round " << round;
  EXPECT_EQ(status[1 - refused], KELM_OK) << "round " << round;
}

int race_enter(kelm_run* run, Entry entry, const Bytes& plain, const Bytes& packed) {
  Bytes out(kelm_compress_bound(plain.size()));
  size_t size = 0;
  MemorySource source{entry == RUN_EXPAND ? packed : plain};
  MemorySink sink;
  kelm_in in{plain.data(), plain.size(), 0};
  kelm_out to{out.data(), out.size(), 0};
  switch (entry) {
    case RUN_COMPRESS:
      return kelm_run_compress(run, MemorySource::read, &source, MemorySink::write, &sink);
    case RUN_EXPAND:
      return kelm_run_expand(run, MemorySource::read, &source, MemorySink::write, &sink);
    case COMPRESS_INTO:
      return kelm_run_compress_into(run, plain.data(), plain.size(), out.data(), out.size(), &size);
    case EXPAND_INTO:
      return kelm_run_expand_into(run, packed.data(), packed.size(), out.data(), out.size(), &size);
    case PUSH:
      return kelm_run_push(run, &in, &to, KELM_FINISH);
  }
  return -1;
}

TEST(ApiThreads, OneRunOnTwoThreadsAtOnceCodesForOneAndRefusesTheOther) {
  const Bytes plain = make_text(40000, 33);  // past the first progress report
  void* dst = nullptr;
  size_t size = 0;
  ASSERT_EQ(kelm_compress_buffer(plain.data(), plain.size(), &dst, &size), KELM_OK);
  const Bytes packed(static_cast<uint8_t*>(dst), static_cast<uint8_t*>(dst) + size);
  kelm_free(dst);
  const Entry pairs[][2] = {{RUN_COMPRESS, RUN_COMPRESS}, {RUN_EXPAND, COMPRESS_INTO}, {EXPAND_INTO, PUSH},
                            {PUSH, PUSH},                 {COMPRESS_INTO, RUN_EXPAND}};
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  int id = 0;
  for (const auto& pair : pairs) {
    SCOPED_TRACE(::testing::Message() << "entries " << pair[0] << " and " << pair[1]);
    for (int round = 0; round < 40; round++) {
      Race race;
      race.id = ++id;
      kelm_run_set_progress(run, race_progress, &race);
      ASSERT_EQ(kelm_run_compress_begin(run), KELM_OK);
      race_two_calls(&race, round, [&](int i) { return race_enter(run, pair[i], plain, packed); });
    }
  }
  kelm_run_free(run);
}

}  // namespace

namespace {

// The same for a blocks object: of two calls at once, one codes and the
// other is refused, never two jobs on the same runs and slots.
void blocks_race_progress(void* user, unsigned long long, unsigned long long) { race_hold(static_cast<Race*>(user)); }

TEST(ApiThreads, OneBlocksObjectOnTwoThreadsAtOnceCodesForOneAndRefusesTheOther) {
  const Bytes plain = make_text(3 * 65536 + 100, 35);
  kelm_blocks* blocks = kelm_blocks_create(2, 65536);
  ASSERT_NE(blocks, nullptr);
  for (int round = 0; round < 20; round++) {
    Race race;
    race.id = 1000 + round;
    kelm_blocks_set_progress(blocks, blocks_race_progress, &race);
    race_two_calls(&race, round, [&](int) {
      MemorySource source{plain};
      MemorySink sink;
      return kelm_blocks_compress(blocks, MemorySource::read, &source, MemorySink::write, &sink);
    });
  }
  kelm_blocks_free(blocks);
}

}  // namespace
