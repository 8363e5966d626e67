// The small pieces of arithmetic that the format depends on and that a round
// trip cannot see, because both programs would share a mistake: the escape
// table's intervals and adaptation, the escape context, the expander's
// escape test, the update and halving of counts, the tie-break of the
// context choice, and the state the model starts from.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/support/test_run.h"
#include "model/coding.h"
#include "model/context.h"
#include "model/context_tree.h"
#include "model/escape.h"
#include "model/eviction.h"
#include "model/touched.h"
#include "model/history.h"
#include "model/run.h"
#include "model/pool.h"
#include "model/stats.h"
#include "model/symbol_set.h"

using namespace kelm;

namespace {

using SymbolCounts = std::vector<std::pair<int, int>>;  // (symbol, count), ascending symbols

// A started model with nothing coded yet, as at the top of both loops.
class FreshModel : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override { run_clear_model(run); }
  static void restart() {
    run_clear_model(run);
  }
};

void give_counts(ContextRecord* context, const SymbolCounts& counts, int max_count, int total) {
  for (const auto& entry : counts) set_add(run, context, uint8_t(entry.first));
  for (size_t rank = 0; rank < counts.size(); rank++) set_counts(run, context)[rank] = uint8_t(counts[rank].second);
  context->max_count = uint8_t(max_count);
  context->total = uint16_t(total);
  context_rate(context);
}

SymbolCounts counts_of(const ContextRecord* context) {
  SymbolCounts counts;
  if (context->count_slot == NO_SLOT) return counts;
  for (int rank = 0; rank <= context->last_symbol; rank++) {
    counts.emplace_back(set_symbol_at(run, context, uint8_t(rank)), set_counts(run, context)[rank]);
  }
  return counts;
}

TEST_F(FreshModel, EscapeCodeGivesTheIntervalAndAdaptsThePair) {
  struct Case {
    int found, escape;
    EscapeDecision decision;
    int low, high, total;
    int found_after, escape_after;
  };
  const Case cases[] = {
      {1, 1, DECISION_FOUND, 0, 1, 2, 2, 1},
      {1, 1, DECISION_ESCAPE, 1, 2, 2, 1, 2},
      {254, 1, DECISION_FOUND, 0, 254, 255, 254, 1},   // 255 with escape 1: found steps back
      {1, 254, DECISION_ESCAPE, 1, 255, 255, 1, 254},  // 255 with found 1: escape steps back
      {254, 7, DECISION_FOUND, 0, 254, 261, 128, 4},   // both halved, rounding up
      {9, 254, DECISION_ESCAPE, 9, 263, 263, 5, 128},
  };
  const int at = 84;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pair (" << c.found << ", " << c.escape << ") "
                                      << (c.decision == DECISION_FOUND ? "found" : "escape"));
    run->escape_table.counts[at] = uint8_t(c.found);
    run->escape_table.counts[at + 1] = uint8_t(c.escape);
    CodeInterval interval{};
    escape_code(run, &interval, at, c.decision);
    EXPECT_EQ(interval.low_count, c.low);
    EXPECT_EQ(interval.high_count, c.high);
    EXPECT_EQ(interval.total, c.total);
    EXPECT_EQ(run->escape_table.counts[at], c.found_after);
    EXPECT_EQ(run->escape_table.counts[at + 1], c.escape_after);
  }
}

TEST_F(FreshModel, EscapeIndexFromSymbolsLargestCountAndOrderClass) {
  EXPECT_EQ(escape_index(&run->order_minus_one), 518);

  ContextRecord record{};
  record.last_symbol = 2;  // three symbols
  record.max_count = 5;
  record.order = 2;
  EXPECT_EQ(escape_index(&record), 84);

  record.order = 3;
  int order3 = escape_index(&record);
  record.order = 40;
  EXPECT_EQ(escape_index(&record), order3);
  EXPECT_NE(order3, 84);
}

TEST_F(FreshModel, EscapeTestCountsATargetEqualToFoundAsAnEscape) {
  const int at = 84;
  run->escape_table.counts[at] = 3;
  run->escape_table.counts[at + 1] = 5;
  CoderState& state = run->coder;
  state = CoderState{};
  state.low = 0;
  state.high = 0xFFFF;
  state.range = 0x10000;
  // ((code - low) * 8 + 7) / 0x10000 is 3 from code 24576 on, 2 just below.
  state.code = 24576;
  ASSERT_EQ(decoder_target(&state, 8), 3u);
  EXPECT_TRUE(escape_is_next(run, at));
  state.code = 24575;
  ASSERT_EQ(decoder_target(&state, 8), 2u);
  EXPECT_FALSE(escape_is_next(run, at));
  // Only escape_code adapts the pair.
  EXPECT_EQ(run->escape_table.counts[at], 3);
  EXPECT_EQ(run->escape_table.counts[at + 1], 5);
}

// Each case is learned by the root context, which keeps no history
// reference, so only the statistics change.
TEST(Stats, UpdateCountsTheByteAndHalvesAtTheLimits) {
  // 64 symbols at 254 and symbol 64 at `last`: a total of 16256 + last, so
  // that one more count lands just below, on or just past the limit of 16318.
  auto crowded = [](int last) {
    SymbolCounts counts;
    for (int s = 0; s < 64; s++) counts.emplace_back(s, 254);
    counts.emplace_back(64, last);
    return counts;
  };
  auto crowded_halved = [](int last) {
    SymbolCounts counts;
    for (int s = 0; s < 64; s++) counts.emplace_back(s, 127);
    counts.emplace_back(64, last);
    return counts;
  };

  struct Case {
    const char* name;
    SymbolCounts before;
    int max_before, total_before;
    int byte;
    int touches;
    SymbolCounts after;
    int max_after, total_after;
  };
  const Case cases[] = {
      {"first byte of a context", {}, 0, 0, 'b', 1, {{'b', 1}}, 1, 1},
      {"touched twice, learns once", {}, 0, 0, 'b', 2, {{'b', 1}}, 1, 1},
      {"lone symbol stays at 254", {{'q', 254}}, 254, 254, 'q', 1, {{'q', 254}}, 254, 254},
      {"count reaches 255: halving", {{'a', 254}, {'b', 3}}, 254, 257, 'a', 1, {{'a', 127}, {'b', 1}}, 128, 128},
      {"total reaching the limit is kept", crowded(61), 254, 16317, 64, 1, crowded(62), 254, 16318},
      {"total one past the limit: halving", crowded(62), 254, 16318, 64, 1, crowded_halved(31), 127, 64 * 127 + 31},
      {"new symbol past the total limit is removed again", crowded(62), 254, 16318, 200, 1, crowded_halved(31), 127,
       64 * 127 + 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_clear_model(run);
    ContextRecord* root = context_root(run);
    if (!c.before.empty()) give_counts(root, c.before, c.max_before, c.total_before);
    for (int i = 0; i < c.touches; i++) touched_add(run, root);
    stats_update(run, uint8_t(c.byte), history_append(run, uint8_t(c.byte)));
    EXPECT_EQ(counts_of(root), c.after);
    EXPECT_EQ(root->max_count, c.max_after);
    EXPECT_EQ(root->total, c.total_after);
    EXPECT_FALSE(touched_test(run, context_index_of(run, root)));
    EXPECT_EQ(run->touched_queue.count, 0);
  }
  run_clear_model(run);
}

TEST_F(FreshModel, HalvingDropsCountsThatReachZeroAndRoundsTheMaximumUp) {
  ContextRecord* root = context_root(run);
  give_counts(root, {{'a', 1}, {'b', 7}, {'c', 3}, {'d', 1}}, 7, 12);
  stats_halve(run, root);
  EXPECT_EQ(counts_of(root), (SymbolCounts{{'b', 3}, {'c', 1}}));
  EXPECT_EQ(root->total, 4);
  EXPECT_EQ(root->max_count, 4);
}

// Contexts that can be extended need two symbols, so the helper gives the
// ones it extends through two.
ContextRecord* extend(ContextRecord* context, uint8_t byte) {
  if (context->order != 0) give_counts(context, {{'0', 1}, {'1', 1}}, 1, 2);
  return context_child(run, context, history_append(run, byte));
}

TEST_F(FreshModel, ChoiceKeepsTheLongerContextOnATie) {
  struct Case {
    const char* name;
    SymbolCounts longer_counts;
    int longer_max, longer_total;
    SymbolCounts suffix_counts;
    int suffix_max, suffix_total;
    bool longer_chosen;
  };
  const Case cases[] = {
      {"equal ratings 2/4 and 4/8", {{'a', 2}, {'b', 2}}, 2, 4, {{'a', 4}, {'b', 4}}, 4, 8, true},
      {"suffix better, 5/8", {{'a', 2}, {'b', 2}}, 2, 4, {{'a', 5}, {'b', 3}}, 5, 8, false},
      // 136/271 is the larger share, but both round down to 32888/65536:
      // the ratings tie and the longer context stays.
      {"ratings tie once rounded, 137/273 and 136/271", {{'a', 137}, {'b', 136}}, 137, 273, {{'a', 136}, {'b', 135}},
       136, 271, true},
      {"suffix one step better once rounded, 137/273 and 137/272", {{'a', 137}, {'b', 136}}, 137, 273,
       {{'a', 137}, {'b', 135}}, 137, 272, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ContextRecord* longer = extend(extend(context_root(run), 'x'), 'y');  // "xy"
    ASSERT_EQ(longer->order, 2);
    ContextRecord* suffix = context_suffix(run, longer);  // "y"
    give_counts(longer, c.longer_counts, c.longer_max, c.longer_total);
    give_counts(suffix, c.suffix_counts, c.suffix_max, c.suffix_total);
    EXPECT_EQ(coding_choose_context(run, longer), c.longer_chosen ? longer : suffix);
  }
}

TEST_F(FreshModel, ChoiceStopsAtTheFirstContextItCannotRate) {
  struct Case {
    const char* name;
    bool stats;  // with statistics but a zero total, or without any
  };
  const Case cases[] = {{"no statistics", false}, {"statistics with total 0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ContextRecord* root = context_root(run);
    ContextRecord* order3 = extend(extend(extend(root, 'w'), 'x'), 'y');  // "wxy"
    ASSERT_EQ(order3->order, 3);
    ContextRecord* order2 = context_suffix(run, order3);  // "xy"
    ContextRecord* order1 = context_suffix(run, order2);  // "y"
    ASSERT_EQ(context_suffix(run, order1), root);
    give_counts(order3, {{'a', 3}, {'b', 1}}, 3, 4);  // rates 49152
    give_counts(order2, {{'a', 5}, {'b', 1}}, 5, 6);  // rates 54613, the best
    if (c.stats) give_counts(order1, {{'a', 0}}, 0, 0);
    EXPECT_EQ(coding_choose_context(run, order3), order1);
    EXPECT_EQ(coding_choose_context(run, root), root);
  }
}

TEST(ModelStart, LeavesOnlyTheOrderMinusOneContextBehind) {
  run_clear_model(run);
  // Left-overs that the start must clear.
  touched_add(run, context_at(run, 5));
  touched_add(run, context_at(run, CONTEXT_CAPACITY - 1));
  run_clear_model(run);

  EXPECT_EQ(run->touched_queue.count, 0);
  // The two records touched, and every record in use; the others are
  // cleared when they are taken.
  bool any_touched = touched_test(run, 5) || touched_test(run, CONTEXT_CAPACITY - 1);
  for (int32_t i = 0; i < run->contexts.records_used; i++) any_touched = any_touched || touched_test(run, i);
  EXPECT_FALSE(any_touched);

  EXPECT_EQ(run->order_minus_one.order, 0xFFFF);
  EXPECT_EQ(run->order_minus_one.last_symbol, 255);
  EXPECT_EQ(run->order_minus_one.last_group, 31);
  EXPECT_EQ(run->order_minus_one.total, 256);
  EXPECT_EQ(run->order_minus_one.max_count, 1);
  for (uint8_t bits : run->order_minus_one.group_bits) EXPECT_EQ(bits, 0xFF);
  EXPECT_EQ(run->order_minus_one.node, NO_NODE);
  EXPECT_EQ(run->order_minus_one.ref, NO_REF);
  for (int s = 0; s < 256; s++) {
    ASSERT_EQ(set_symbol_at(run, &run->order_minus_one, uint8_t(s)), s);
    ASSERT_EQ(set_counts(run, &run->order_minus_one)[s], 1) << "symbol " << s;
  }

  EXPECT_EQ(run->order_minus_one.count_slot, 0);
  EXPECT_EQ(run->order_minus_one.mask_slot, 0);
  for (int k = 0; k < 256; k++) {
    EXPECT_EQ(run->count_pools[k].slot_count - run->count_pools[k].free_count, k == 255 ? 1 : 0) << "count pool " << k;
  }
  for (int k = 0; k < 32; k++) {
    EXPECT_EQ(run->mask_pools[k].slot_count - run->mask_pools[k].free_count, k == 31 ? 1 : 0) << "mask pool " << k;
  }
  run_clear_model(run);
}

}  // namespace
