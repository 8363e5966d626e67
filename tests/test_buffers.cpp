// Coding into the caller's block and cancelling: the compress bound at its
// edge and the figures of its proof, blocks one byte too small with guard
// bytes after them, the nulls the calls refuse, the run variants with their
// trailer and progress, and progress checks that stop a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/bound.h"
#include "kelm.h"
#include "model/escape.h"
#include "model/limits.h"
#include "model/run.h"
#include "tests/support/memory_io.h"
#include "tests/support/process.h"
#include "tools/samples.h"

using namespace kelm;

namespace {

const kelm_read_fn source_read = MemorySource::read;
const kelm_write_fn sink_write = MemorySink::write;

enum Direction { COMPRESS_SIDE, EXPAND_SIDE };

struct Named {
  std::string name;
  Bytes bytes;
};

Bytes compressed(const Bytes& input) {
  void* dst = nullptr;
  size_t size = 0;
  EXPECT_EQ(kelm_compress_buffer(input.data(), input.size(), &dst, &size), KELM_OK);
  Bytes out(static_cast<uint8_t*>(dst), static_cast<uint8_t*>(dst) + size);
  kelm_free(dst);
  return out;
}

struct Outcome {
  int status;
  Bytes output;
};

Outcome expanded_buffer(const Bytes& input, size_t max_size) {
  void* dst = nullptr;
  size_t size = 0;
  int status = kelm_expand_buffer(input.data(), input.size(), max_size, &dst, &size);
  Outcome outcome{status, Bytes(static_cast<uint8_t*>(dst), static_cast<uint8_t*>(dst) + size)};
  kelm_free(dst);
  return outcome;
}

// A block of `capacity` bytes followed by guard bytes that no call may touch.
constexpr size_t GUARD = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;

struct Block {
  std::vector<uint8_t> storage;
  size_t capacity;
  explicit Block(size_t size) : storage(size + GUARD, GUARD_BYTE), capacity(size) {}
  uint8_t* data() { return storage.data(); }
  Bytes head(size_t n) const { return Bytes(storage.begin(), storage.begin() + ptrdiff_t(n)); }
  bool guard_intact() const {
    return std::all_of(storage.begin() + ptrdiff_t(capacity), storage.end(), [](uint8_t b) { return b == GUARD_BYTE; });
  }
};

using IntoFn = int (*)(const void*, size_t, void*, size_t, size_t*);

Outcome into(IntoFn fn, const Bytes& input, size_t capacity, bool* guard_intact) {
  Block block(capacity);
  size_t size = 12345;
  int status = fn(input.data(), input.size(), block.data(), capacity, &size);
  EXPECT_LE(size, capacity);
  *guard_intact = block.guard_intact();
  return Outcome{status, block.head(std::min(size, capacity))};
}

// Inputs meant to be expensive: no context ever repeats, new symbols after
// long runs (an escape from every order of a long chain), a small alphabet
// with a new byte now and then, and each byte value once.
std::vector<Named> hard_inputs() {
  std::vector<Named> inputs;
  inputs.push_back({"empty", {}});
  inputs.push_back({"one byte", {0x41}});
  Bytes all;
  for (int v = 0; v < 256; v++) all.push_back(uint8_t(v));
  inputs.push_back({"all 256 values", all});
  Bytes backwards(all.rbegin(), all.rend());
  inputs.push_back({"all 256 values twice, the second time backwards", all});
  inputs.back().bytes.insert(inputs.back().bytes.end(), backwards.begin(), backwards.end());
  // Short random inputs come closest to the bound per byte of all found.
  inputs.push_back({"random 16", make_random(16, 12)});
  inputs.push_back({"random 1000", make_random(1000, 1)});
  inputs.push_back({"random 70000", make_random(70000, 2)});
  Bytes runs;
  for (int v = 0; v < 256; v++) runs.insert(runs.end(), 300, uint8_t(v));
  inputs.push_back({"runs of 300 of each value", runs});
  Bytes run_then_new(20000, 'a');
  for (int v = 0; v < 256; v++) run_then_new.push_back(uint8_t(v));
  inputs.push_back({"a run of 20000 then every value", run_then_new});
  Bytes sparse;
  Bytes noise = make_random(30000, 3);
  for (size_t i = 0; i < noise.size(); i++) sparse.push_back(i % 97 == 0 ? noise[i] : uint8_t(noise[i] & 3));
  inputs.push_back({"four values, a random byte every 97", sparse});
  return inputs;
}

TEST(Buffers, CompressedSizeStaysWithinTheBoundAndAnExactBlockIsEnough) {
  for (const Named& input : hard_inputs()) {
    SCOPED_TRACE(input.name);
    const Bytes packed = compressed(input.bytes);
    EXPECT_LE(packed.size(), kelm_compress_bound(input.bytes.size()));

    bool guard_intact = false;
    Outcome fitted = into(kelm_compress_into, input.bytes, packed.size(), &guard_intact);
    EXPECT_EQ(fitted.status, KELM_OK);
    EXPECT_EQ(fitted.output, packed);
    EXPECT_TRUE(guard_intact);

    Outcome bounded = into(kelm_compress_into, input.bytes, kelm_compress_bound(input.bytes.size()), &guard_intact);
    EXPECT_EQ(bounded.status, KELM_OK);
    EXPECT_EQ(bounded.output, packed);

    // One byte short, and far short: the block holds the stream's first
    // bytes, not one more, and the size says so.
    for (size_t capacity : {packed.size() - 1, packed.size() / 2, size_t(0)}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
      Outcome short_block = into(kelm_compress_into, input.bytes, capacity, &guard_intact);
      EXPECT_EQ(short_block.status, KELM_OUTPUT_LIMIT);
      EXPECT_EQ(short_block.output, Bytes(packed.begin(), packed.begin() + ptrdiff_t(capacity)));
      EXPECT_TRUE(guard_intact);
    }
  }
}

TEST(Buffers, BoundGrowsWithTheInputAndSaysWhenItDoesNotFit) {
  size_t previous = 0;
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(255), size_t(65535), size_t(65536), size_t(65537),
                   size_t(1) << 20, size_t(1) << 30}) {
    size_t bound = kelm_compress_bound(n);
    EXPECT_GT(bound, previous) << n;
    EXPECT_GE(bound, n) << n;
    previous = bound;
  }
  EXPECT_EQ(kelm_compress_bound(SIZE_MAX), 0u);
  EXPECT_EQ(kelm_compress_bound(SIZE_MAX / 8), 0u);
}

// The bound in whole bytes at sizes whose sum of 1/8192 parts of a byte
// leaves a remainder, down to 42 parts at 2 bytes: each must be rounded up,
// or a block of that size may be one byte short. Worked out by hand from
// the constants of api/bound.h (the header gives 3 and 6312 itself); the
// same in every table size, as all are below one model's history.
TEST(Buffers, BoundIsRoundedUpToWholeBytes) {
  const struct {
    size_t size;
    size_t bound;
  } pinned[] = {
      {0, 3},           {1, 8},           {2, 14},          {3, 20},          {17, 222},
      {255, 3799},      {1000, 6312},     {4096, 21111},    {65535, 1766798}, {65536, 1766848},
      {65537, 1766899}, {1000000, 49342838},
  };
  for (const auto& p : pinned) EXPECT_EQ(kelm_compress_bound(p.size), p.bound) << p.size << " bytes";
}

// Long inputs: the bound is about 51 bytes a byte, so it is defined up to
// near SIZE_MAX / 51, well past where its sums in 64 bits would overflow.
TEST(Buffers, BoundIsDefinedWhereverItFits) {
  size_t previous = kelm_compress_bound(size_t(1) << 30);
  for (size_t n : {size_t(10'000'000'000'000), size_t(45'000'000'000'000), size_t(1'000'000'000'000'000),
                   SIZE_MAX / 52}) {
    size_t bound = kelm_compress_bound(n);
    EXPECT_GT(bound, previous) << n;
    EXPECT_GE(bound / 50, n) << n;
    EXPECT_LE(bound / 52, n) << n;
    previous = bound;
  }
  EXPECT_EQ(kelm_compress_bound(SIZE_MAX / 50), 0u);
}

// The figures the bound rests on, recomputed from the escape table's own
// adaptation (escape_code on a run's table): the potential of every pair
// state, what a found decision costs with the potential it adds, and the
// fresh table's potential over every pair a context can select. A change to
// the adaptation, the table's start or the limits that breaks one of the
// constants fails here.
TEST(Buffers, BoundConstantsHoldForTheEscapeTable) {
  kelm::Run* run = run_new();
  ASSERT_NE(run, nullptr);
  uint8_t* pair = run->escape_table.counts;
  auto step = [&](int f, int e, EscapeDecision decision) {
    pair[0] = uint8_t(f);
    pair[1] = uint8_t(e);
    CodeInterval interval;
    escape_code(run, &interval, 0, decision);
    return std::pair<int, int>{pair[0], pair[1]};
  };
  const double steady = std::log2(255.0 / 254.0);
  // P(f, e): the escapes-only path from the state, each escape's cost above
  // `steady`, until the path comes back to a state it has passed.
  std::map<std::pair<int, int>, double> potential;
  for (int f = 1; f <= 254; f++) {
    for (int e = 1; e <= 254; e++) {
      std::vector<std::pair<int, int>> path;
      std::pair<int, int> state{f, e};
      while (!potential.count(state) && std::find(path.begin(), path.end(), state) == path.end()) {
        path.push_back(state);
        state = step(state.first, state.second, DECISION_ESCAPE);
        ASSERT_TRUE(state.first >= 1 && state.first <= 254 && state.second >= 1 && state.second <= 254);
      }
      double tail = 0;
      if (potential.count(state)) {
        tail = potential[state];
      } else {
        // A cycle of escapes alone: the bound needs each escape on it to
        // cost no more than `steady`.
        for (auto at = std::find(path.begin(), path.end(), state); at != path.end(); ++at) {
          ASSERT_LE(std::log2(double(at->first + at->second) / at->second), steady + 1e-12);
          potential[*at] = 0;
        }
      }
      for (auto at = path.rbegin(); at != path.rend(); ++at) {
        if (potential.count(*at)) {
          tail = potential[*at];
          continue;
        }
        tail += std::log2(double(at->first + at->second) / at->second) - steady;
        ASSERT_GE(tail, -1e-12);
        potential[*at] = tail;
      }
    }
  }
  const double unit = double(kelm::BOUND_UNITS_PER_BIT);
  EXPECT_LE(steady, double(kelm::BOUND_ESCAPE_AMORTISED) / unit);
  EXPECT_LE(std::log2(255.0), double(kelm::BOUND_ESCAPE_ALONE) / unit);

  double found_alone = 0;
  double found_amortised = 0;
  for (int f = 1; f <= 254; f++) {
    for (int e = 1; e <= 254; e++) {
      double t = f + e;
      double cost = std::log2(t / f) - std::log2(1 - t / (f * double(CODER_MIN_RANGE)));
      std::pair<int, int> next = step(f, e, DECISION_FOUND);
      found_alone = std::max(found_alone, cost);
      found_amortised = std::max(found_amortised, cost + potential[next] - potential[{f, e}]);
    }
  }
  const double symbol = std::log2(2.0 * TOTAL_LIMIT);
  EXPECT_LE(found_alone + symbol, double(kelm::BOUND_BYTE_ALONE) / unit);
  EXPECT_LE(found_amortised + symbol, double(kelm::BOUND_BYTE_AMORTISED) / unit);

  // Every pair a context selects, from a fresh table.
  escape_init(run);
  std::map<int, std::pair<int, int>> fresh;
  ContextRecord context{};
  for (int symbols = 1; symbols <= SYMBOLS; symbols++) {
    for (int most = 1; most <= MAX_COUNT; most++) {
      for (uint16_t order : {uint16_t(0), uint16_t(1), uint16_t(2), uint16_t(3), ORDER_MINUS_ONE}) {
        context.last_symbol = uint8_t(symbols - 1);
        context.max_count = uint8_t(most);
        context.order = order;
        int index = escape_index(&context);
        ASSERT_LT(index + 1, ESCAPE_TABLE_BYTES);
        fresh[index] = std::make_pair(int(run->escape_table.counts[index]), int(run->escape_table.counts[index + 1]));
      }
    }
  }
  double start = 0;
  for (const auto& [index, state] : fresh) start += potential[state];
  EXPECT_LE(start, double(kelm::BOUND_MODEL_START) / unit);
  run_delete(run);
}

// The expansion's capacity is its output limit, exactly as the buffer call
// with that max_size: the same status and the same bytes before it.
struct Refusal {
  size_t margin;  // bytes of address space allowed beyond what was mapped
  int status;
  size_t written;
};

// The outcomes of one buffer call under limits on the address space, from
// the probe's lines.
std::vector<Refusal> under_limits(const char* call, ProcessResult* run) {
  *run = run_process(KELM_ADDRESS_LIMIT_PROBE, {"address_limit_probe", call});
  std::vector<Refusal> outcomes;
  FILE* lines = fmemopen(run->out.data(), run->out.size(), "r");
  Refusal r{};
  while (lines != nullptr && fscanf(lines, "%zu %d %zu", &r.margin, &r.status, &r.written) == 3) outcomes.push_back(r);
  if (lines != nullptr) fclose(lines);
  return outcomes;
}

// When the heap will not grow the output, the buffer calls say the memory
// ran out, as for their run's tables: the caller's write did not fail, and
// has nothing to retry. Under the smaller limits the run's tables or its
// model are refused; under some the output is, when it has filled a block
// whose size the heap will not double (its size, a power of two, says so).
TEST(Buffers, AnOutputTheHeapWillNotGrowIsOutOfMemory) {
#ifdef KELM_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here";
#endif
  const struct {
    const char* call;
    size_t full_output;
  } cases[] = {
      {"compress", size_t(1) << 19},  // random bytes
      {"expand", size_t(4) << 20},    // zeros
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ProcessResult run;
    std::vector<Refusal> outcomes = under_limits(c.call, &run);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    ASSERT_FALSE(outcomes.empty());
    EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(), [](const Refusal& r) { return r.status == KELM_OK; }))
        << "no limit was enough";
    int output_refused = 0;
    for (const Refusal& r : outcomes) {
      SCOPED_TRACE(::testing::Message() << r.margin << " bytes more, " << r.written << " written");
      EXPECT_TRUE(r.status == KELM_OK || r.status == KELM_OUT_OF_MEMORY) << kelm_status_message(r.status);
      if (r.status != KELM_OK && r.written >= c.full_output / 4 && std::has_single_bit(r.written)) output_refused++;
    }
    EXPECT_GT(output_refused, 0) << "no limit refused the output itself:\n" << run.out;
  }
}

TEST(Buffers, ExpansionIntoABlockMatchesTheBufferCallWithThatLimit) {
  std::vector<Named> inputs = {{"text", make_text(50000, 4)}, {"random", make_random(3000, 5)}, {"empty", {}}};
  for (const Named& input : inputs) {
    SCOPED_TRACE(input.name);
    const Bytes packed = compressed(input.bytes);
    const size_t n = input.bytes.size();
    for (size_t capacity : {n + 100, n, n - (n != 0), n / 3, size_t(0)}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
      bool guard_intact = false;
      Outcome got = into(kelm_expand_into, packed, capacity, &guard_intact);
      Outcome expected = expanded_buffer(packed, capacity);
      EXPECT_EQ(got.status, expected.status);
      EXPECT_EQ(got.status, capacity >= n ? KELM_OK : KELM_OUTPUT_LIMIT);
      EXPECT_EQ(got.output, expected.output);
      EXPECT_TRUE(guard_intact);
    }
  }
  // Damage comes back as from the buffer call, with what was restored.
  Bytes damaged = compressed(make_text(5000, 6));
  damaged.resize(damaged.size() / 2);
  bool guard_intact = false;
  Outcome got = into(kelm_expand_into, damaged, 100000, &guard_intact);
  Outcome expected = expanded_buffer(damaged, 100000);
  EXPECT_EQ(got.status, expected.status);
  EXPECT_EQ(got.output, expected.output);
}

// The nulls refused as the buffer calls refuse them, before anything is
// coded; an empty block may be null. On a kept run the refusal is its outcome.
TEST(Buffers, NullBlocksAreRefusedAsTheBufferCallsRefuseThem) {
  const Bytes text = make_text(500, 7);
  const Bytes packed = compressed(text);
  uint8_t block[4096];
  struct Case {
    const char* name;
    bool null_src;
    size_t src_size;
    bool null_dst;
    size_t capacity;
    bool null_size;
    int compress_status;
    int expand_status;
    const char* cause;  // on a run
  };
  const Case cases[] = {
      {"null source with a size", true, 10, false, sizeof block, false, KELM_READ_FAILED, KELM_READ_FAILED,
       "No input block"},
      {"null block with a capacity", false, 0, true, 10, false, KELM_WRITE_FAILED, KELM_WRITE_FAILED,
       "No output block"},
      {"null size", false, 0, false, sizeof block, true, KELM_WRITE_FAILED, KELM_WRITE_FAILED, "No output size"},
      {"both nulls: the source is checked first", true, 10, true, 10, false, KELM_READ_FAILED, KELM_READ_FAILED,
       "No input block"},
      // The empty input needs room for its end; the empty stream restores to nothing.
      {"null source and block, both empty", true, 0, true, 0, false, KELM_OUTPUT_LIMIT, KELM_OK, nullptr},
  };
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Direction direction : {COMPRESS_SIDE, EXPAND_SIDE}) {
      const Bytes& input = direction == COMPRESS_SIDE ? text : packed;
      const void* src = c.null_src ? nullptr : input.data();
      size_t src_size = c.null_src ? c.src_size : input.size();
      void* dst = c.null_dst ? nullptr : block;
      int want = direction == COMPRESS_SIDE ? c.compress_status : c.expand_status;
      size_t size = 99;
      size_t* size_at = c.null_size ? nullptr : &size;
      int got = direction == COMPRESS_SIDE ? kelm_compress_into(src, src_size, dst, c.capacity, size_at)
                                           : kelm_expand_into(src, src_size, dst, c.capacity, size_at);
      EXPECT_EQ(got, want) << (direction == COMPRESS_SIDE ? "compress" : "expand");
      if (!c.null_size) {
        EXPECT_EQ(size, 0u);
      }

      size = 99;
      got = direction == COMPRESS_SIDE ? kelm_run_compress_into(run, src, src_size, dst, c.capacity, size_at)
                                       : kelm_run_expand_into(run, src, src_size, dst, c.capacity, size_at);
      EXPECT_EQ(got, want) << "on a run";
      if (!c.null_size) {
        EXPECT_EQ(size, 0u);
      }
      if (c.cause != nullptr) {
        EXPECT_STREQ(kelm_run_message(run), c.cause);
        EXPECT_EQ(kelm_run_bytes_read(run), 0u);
        EXPECT_EQ(kelm_run_bytes_written(run), 0u);
      }
    }
  }
  size_t size = 99;
  EXPECT_EQ(kelm_run_compress_into(nullptr, text.data(), text.size(), block, sizeof block, &size), KELM_BAD_ARGUMENT);
  EXPECT_EQ(kelm_run_expand_into(nullptr, packed.data(), packed.size(), block, sizeof block, &size), KELM_BAD_ARGUMENT);
  EXPECT_EQ(size, 99u);
  kelm_run_free(run);
}

// A kept run codes into blocks with its trailer option: the framed file
// needs the trailer's room too, and a block short of it holds what fits.
TEST(Buffers, RunCallsIntoBlocksKeepTheTrailerOption) {
  const Bytes text = make_text(40000, 8);
  const Bytes plain = compressed(text);
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  kelm_run_set_trailer(run, 1);
  MemorySource source{text};
  MemorySink sink;
  ASSERT_EQ(kelm_run_compress(run, source_read, &source, sink_write, &sink), KELM_OK);
  const Bytes framed = sink.bytes;
  ASSERT_EQ(framed.size(), plain.size() + KELM_TRAILER_SIZE);

  for (size_t capacity : {framed.size(), framed.size() - 1, plain.size(), plain.size() - 1}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    Block block(capacity);
    size_t size = 0;
    int status = kelm_run_compress_into(run, text.data(), text.size(), block.data(), capacity, &size);
    EXPECT_EQ(status, capacity >= framed.size() ? KELM_OK : KELM_OUTPUT_LIMIT);
    EXPECT_STREQ(kelm_run_message(run), status == KELM_OK ? "" : "Output limit reached");
    EXPECT_EQ(size, std::min(capacity, framed.size()));
    EXPECT_EQ(block.head(size), Bytes(framed.begin(), framed.begin() + ptrdiff_t(size)));
    EXPECT_TRUE(block.guard_intact());
  }

  Block restored(text.size());
  size_t size = 0;
  ASSERT_EQ(kelm_run_expand_into(run, framed.data(), framed.size(), restored.data(), text.size(), &size), KELM_OK);
  EXPECT_EQ(restored.head(size), text);
  EXPECT_EQ(kelm_run_trailer_checked(run), 1);
  EXPECT_EQ(kelm_run_bytes_read(run), framed.size());
  EXPECT_EQ(kelm_run_bytes_written(run), text.size());

  // The trailer checks what was restored: a changed length is found.
  Bytes wrong = framed;
  wrong[plain.size()] ^= 1;
  EXPECT_EQ(kelm_run_expand_into(run, wrong.data(), wrong.size(), restored.data(), text.size() + 10, &size),
            KELM_LENGTH_MISMATCH);
  EXPECT_EQ(size, text.size());

  kelm_run_set_trailer(run, 0);
  Block block(plain.size());
  ASSERT_EQ(kelm_run_compress_into(run, text.data(), text.size(), block.data(), plain.size(), &size), KELM_OK);
  EXPECT_EQ(block.head(size), plain);
  kelm_run_free(run);
}

struct Reentered {
  kelm_run* run;
  int status;
};

void call_run_from_progress(void* user, unsigned long long) {
  auto* r = static_cast<Reentered*>(user);
  uint8_t block[64];
  size_t size = 7;
  const uint8_t input[3] = {1, 2, 3};
  r->status = kelm_run_compress_into(r->run, input, sizeof input, block, sizeof block, &size);
  EXPECT_EQ(size, 7u);
}

// The run's progress reports through the block calls, and a call on the
// run from inside one is refused while the coding goes on untouched.
TEST(Buffers, RunCallsIntoBlocksReportProgressAndRefuseReentry) {
  const Bytes text = make_text(70000, 9);
  const Bytes plain = compressed(text);
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  Reentered r{run, -1};
  kelm_run_set_progress(run, call_run_from_progress, &r);
  std::vector<uint8_t> block(kelm_compress_bound(text.size()));
  size_t size = 0;
  ASSERT_EQ(kelm_run_compress_into(run, text.data(), text.size(), block.data(), block.size(), &size), KELM_OK);
  EXPECT_EQ(r.status, KELM_RUN_IN_USE);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + ptrdiff_t(size)), plain);
  kelm_run_free(run);
}

// A check that stops the run at its call number `stop_at` (1 is the
// first), counting its calls and the counts it was given.
struct Stopper {
  explicit Stopper(int at) : stop_at(at) {}
  int stop_at;
  int calls = 0;
  std::vector<unsigned long long> counts;
};

int stop_check(void* user, unsigned long long input_bytes) {
  auto* s = static_cast<Stopper*>(user);
  s->counts.push_back(input_bytes);
  return ++s->calls == s->stop_at ? 1 : 0;
}

enum Way { CALLBACKS, BLOCKS };

Outcome run_once(kelm_run* run, Direction direction, Way way, const Bytes& input, size_t room) {
  if (way == CALLBACKS) {
    MemorySource source{input, 1000};
    MemorySink sink;
    int status = direction == COMPRESS_SIDE ? kelm_run_compress(run, source_read, &source, sink_write, &sink)
                                            : kelm_run_expand(run, source_read, &source, sink_write, &sink);
    return Outcome{status, sink.bytes};
  }
  Block block(room);
  size_t size = 0;
  int status = direction == COMPRESS_SIDE
                   ? kelm_run_compress_into(run, input.data(), input.size(), block.data(), room, &size)
                   : kelm_run_expand_into(run, input.data(), input.size(), block.data(), room, &size);
  EXPECT_TRUE(block.guard_intact());
  return Outcome{status, block.head(size)};
}

// Stopped at the first report and at a later one, in both directions and
// through both kinds of call: KELM_CANCELLED, "Cancelled", no report after
// the stop, and the output a prefix of the full one; an expansion stopped
// at a report has written exactly the bytes before it.
TEST(Buffers, AProgressCheckCancelsTheRunWhereItReports) {
  const Bytes text = make_text(200000, 10);
  const Bytes packed = compressed(text);
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  for (Direction direction : {COMPRESS_SIDE, EXPAND_SIDE}) {
    const Bytes& input = direction == COMPRESS_SIDE ? text : packed;
    const Bytes& full = direction == COMPRESS_SIDE ? packed : text;
    for (Way way : {CALLBACKS, BLOCKS}) {
      for (int stop_at : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << (direction == COMPRESS_SIDE ? "compressing" : "expanding")
                                          << (way == CALLBACKS ? " through callbacks" : " into a block")
                                          << ", stopped at report " << stop_at);
        Stopper stopper(stop_at);
        kelm_run_set_progress_check(run, stop_check, &stopper);
        Outcome got = run_once(run, direction, way, input, full.size());
        EXPECT_EQ(got.status, KELM_CANCELLED);
        EXPECT_STREQ(kelm_run_message(run), "Cancelled");
        EXPECT_EQ(stopper.calls, stop_at);
        ASSERT_LE(got.output.size(), full.size());
        EXPECT_EQ(got.output, Bytes(full.begin(), full.begin() + ptrdiff_t(got.output.size())));
        EXPECT_EQ(kelm_run_bytes_written(run), got.output.size());
        if (direction == EXPAND_SIDE) {
          EXPECT_EQ(got.output.size(), size_t(stop_at - 1) * 32768);
        } else if (stop_at == 1) {
          EXPECT_TRUE(got.output.empty());
        } else {
          // Stopped before input byte 3 * 32768 + 1: what was written codes
          // fewer bytes than that, most of them.
          EXPECT_GT(got.output.size(), 0u);
          EXPECT_EQ(stopper.counts.back(), 3u * 32768 + 1);
        }

        // A check that lets the run go on changes nothing of its output.
        Stopper never(0);
        kelm_run_set_progress_check(run, stop_check, &never);
        Outcome whole = run_once(run, direction, way, input, full.size());
        EXPECT_EQ(whole.status, KELM_OK);
        EXPECT_EQ(whole.output, full);
        EXPECT_EQ(never.calls, int((text.size() + 32767) / 32768));
      }
    }
  }
  EXPECT_STREQ(kelm_status_message(KELM_CANCELLED), "cancelled");
  kelm_run_free(run);
}

void count_report(void* user, unsigned long long) { ++*static_cast<int*>(user); }

// Setting one kind of report replaces the other; null turns both off.
TEST(Buffers, EitherKindOfReportReplacesTheOther) {
  const Bytes text = make_text(100000, 11);
  const Bytes packed = compressed(text);
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  int reports = 0;
  Stopper stopper(1);

  kelm_run_set_progress_check(run, stop_check, &stopper);
  kelm_run_set_progress(run, count_report, &reports);
  Outcome got = run_once(run, COMPRESS_SIDE, BLOCKS, text, packed.size());
  EXPECT_EQ(got.status, KELM_OK);
  EXPECT_EQ(got.output, packed);
  EXPECT_EQ(stopper.calls, 0);
  EXPECT_EQ(reports, 4);

  kelm_run_set_progress_check(run, stop_check, &stopper);
  got = run_once(run, COMPRESS_SIDE, BLOCKS, text, packed.size());
  EXPECT_EQ(got.status, KELM_CANCELLED);
  EXPECT_EQ(reports, 4);

  kelm_run_set_progress_check(run, nullptr, nullptr);
  got = run_once(run, COMPRESS_SIDE, BLOCKS, text, packed.size());
  EXPECT_EQ(got.status, KELM_OK);
  EXPECT_EQ(stopper.calls, 1);
  kelm_run_free(run);
}

}  // namespace
