// A run codes one input after another and keeps the blocks its models took:
// whatever an earlier input left (a full table that evicted, grown pools
// and edge table, a failure in the middle of a byte), the next input must
// code exactly as on a run made for it alone, both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/run_coding.h"
#include "model/run.h"
#include "tests/support/memory_io.h"
#include "tests/support/test_run.h"

namespace {

struct Coded {
  int status;
  std::string message;
  Bytes output;
};

enum Step { COMPRESS, EXPAND };

// One coding on `on`, writing to a sink that refuses past `fail_at` bytes,
// expansions stopping at `limit` bytes.
Coded code_on(Run* on, Step step, const Bytes& input, size_t fail_at, uint64_t limit) {
  MemorySource source{input};
  MemorySink sink;
  sink.fail_at = fail_at;
  RunOutcome outcome = step == COMPRESS ? run_compress(on, MemorySource::read, &source, MemorySink::write, &sink)
                                        : run_expand(on, MemorySource::read, &source, MemorySink::write, &sink, limit);
  return Coded{outcome.status, outcome.message, sink.bytes};
}

Bytes compressed(const Bytes& input) {
  Run* fresh = run_new();
  Coded coded = code_on(fresh, COMPRESS, input, SIZE_MAX, UINT64_MAX);
  run_delete(fresh);
  return coded.output;
}

// Where two runs' models differ, "" when they are alike: every record
// handed out, byte for byte (an earlier model's leftovers in a record taken
// afresh show here even where they change no output byte), the order -1
// context, the escape table, and the extent of each store and pool.
std::string model_difference(const Run* a, const Run* b) {
  if (a->contexts.records_used != b->contexts.records_used) return "records used";
  for (int32_t i = 0; i < a->contexts.records_used; i++) {
    if (memcmp(&a->contexts.records[i], &b->contexts.records[i], sizeof(ContextRecord)) != 0) {
      return "record " + std::to_string(i);
    }
    if (a->suffix_parents[i].index != b->suffix_parents[i].index ||
        a->suffix_parents[i].generation != b->suffix_parents[i].generation) {
      return "suffix parent " + std::to_string(i);
    }
  }
  if (memcmp(&a->order_minus_one, &b->order_minus_one, sizeof(ContextRecord)) != 0) return "the order -1 context";
  if (memcmp(&a->escape_table, &b->escape_table, sizeof(EscapeTable)) != 0) return "the escape table";
  for (int k = 0; k < SYMBOLS + GROUPS; k++) {
    const SlotPool& p = k < SYMBOLS ? a->count_pools[k] : a->mask_pools[k - SYMBOLS];
    const SlotPool& q = k < SYMBOLS ? b->count_pools[k] : b->mask_pools[k - SYMBOLS];
    if (p.slot_count != q.slot_count || p.free_count != q.free_count) return "pool " + std::to_string(k);
  }
  if (a->history.length != b->history.length || a->history.chunk_count != b->history.chunk_count ||
      a->history.oldest_chunk != b->history.oldest_chunk) {
    return "the history";
  }
  if (a->trie_store.next_fresh != b->trie_store.next_fresh || a->trie_store.free_list != b->trie_store.free_list ||
      a->edges.count != b->edges.count) {
    return "the trie";
  }
  if (a->ref_store.next_fresh != b->ref_store.next_fresh || a->ref_store.free_list != b->ref_store.free_list) {
    return "the queue nodes";
  }
  return "";
}

Bytes all_values_then_text() {
  Bytes bytes;
  for (int b = 0; b < 256; b++) bytes.push_back(uint8_t(b));
  Bytes text = make_text(20000, 52);
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

struct Case {
  const char* name;
  Step step;
  Bytes input;
  size_t fail_at = SIZE_MAX;     // the write that passes this many bytes fails
  uint64_t limit = UINT64_MAX;   // of an expansion's output
  int status = KELM_OK;          // what both runs end with
};

// Large inputs before small ones and the other way round, failures in the
// middle, each direction after the other. The random input fills the table
// of either build, so that later models start on records, pools and queues
// an evicting model went through.
TEST(KeptRun, CodesEveryInputAsARunOfItsOwn) {
  const Bytes random = make_random(1 << 19, 51);
  const Bytes text = make_text(100000, 53);
  const Bytes small_text(text.begin(), text.begin() + 2000);
  const Bytes mixed = all_values_then_text();
  Bytes damaged = compressed(text);
  damaged[damaged.size() / 3] ^= 0x08;
  const Case cases[] = {
      {"random bytes", COMPRESS, random},
      {"random bytes", EXPAND, compressed(random)},
      {"2000 bytes of text", COMPRESS, small_text},
      {"empty", COMPRESS, {}},
      {"empty", EXPAND, compressed({})},
      {"one byte", COMPRESS, Bytes{'a'}},
      {"text", COMPRESS, text},
      {"text, damaged", EXPAND, damaged, SIZE_MAX, UINT64_MAX, KELM_DAMAGED_INPUT},
      {"2000 bytes of text", EXPAND, compressed(small_text)},
      {"text, the write failing", COMPRESS, text, 3000, UINT64_MAX, KELM_WRITE_FAILED},
      {"zeros", COMPRESS, Bytes(5000, 0)},
      {"every value, then text", COMPRESS, mixed},
      {"text, past the output limit", EXPAND, compressed(text), SIZE_MAX, 777, KELM_OUTPUT_LIMIT},
      {"every value, then text", EXPAND, compressed(mixed)},
      {"one byte", EXPAND, compressed(Bytes{'a'})},
      {"random bytes, the write failing", COMPRESS, random, 200000, UINT64_MAX, KELM_WRITE_FAILED},
      {"text", EXPAND, compressed(text)},
  };
  bool table_filled = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step == COMPRESS ? "compressing " : "expanding ") + c.name);
    Coded kept = code_on(run, c.step, c.input, c.fail_at, c.limit);
    table_filled = table_filled || run->contexts.records_used == CONTEXT_CAPACITY;
    ::Run* fresh_run = run_new();
    ASSERT_NE(fresh_run, nullptr);
    Coded fresh = code_on(fresh_run, c.step, c.input, c.fail_at, c.limit);
    EXPECT_EQ(fresh.status, c.status) << fresh.message;
    EXPECT_EQ(kept.status, fresh.status) << kept.message;
    EXPECT_EQ(kept.message, fresh.message);
    EXPECT_TRUE(kept.output == fresh.output) << kept.output.size() << " bytes kept, " << fresh.output.size() << " fresh";
    EXPECT_EQ(model_difference(run, fresh_run), "") << "the kept run's model differs from the fresh run's";
    run_delete(fresh_run);
  }
  EXPECT_TRUE(table_filled) << "no input filled the table: the evicting paths were not left behind";
}

// A run that gave its blocks back takes them anew and codes the same.
TEST(KeptRun, CodesTheSameAfterGivingItsBlocksBack) {
  const Bytes text = make_text(50000, 54);
  Coded first = code_on(run, COMPRESS, text, SIZE_MAX, UINT64_MAX);
  run_give_back(run);
  Coded second = code_on(run, COMPRESS, text, SIZE_MAX, UINT64_MAX);
  ASSERT_EQ(first.status, KELM_OK);
  EXPECT_TRUE(first.output == second.output);
  run_give_back(run);
  Coded restored = code_on(run, EXPAND, first.output, SIZE_MAX, UINT64_MAX);
  ASSERT_EQ(restored.status, KELM_OK) << restored.message;
  EXPECT_TRUE(restored.output == text);
}

}  // namespace
