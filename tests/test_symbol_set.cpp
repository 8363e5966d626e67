// Ranks tie the encoder, the count array and the decoder together, so a set
// must order its symbols, masks and counts exactly, and must hand its pool
// slots back as it shrinks and grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "tests/support/test_run.h"
#include "model/run.h"
#include "model/symbol_set.h"

using namespace kelm;

namespace {

using Bytes = std::vector<uint8_t>;

class SymbolSet : public ::testing::Test {
 protected:
  void SetUp() override {
    run_clear_model(run);
  }
  void TearDown() override { run_clear_model(run); }

  // A record as the table might hand it out: leftovers everywhere, no
  // statistics.
  static ContextRecord fresh_context() {
    ContextRecord context;
    memset(&context, 0xA5, sizeof context);
    context.count_slot = NO_SLOT;
    return context;
  }
};

// The symbols a small set keeps in the record.
Bytes symbols_of(const ContextRecord& context) {
  return Bytes(context.inline_set, context.inline_set + context.last_symbol + 1);
}

// The mask array of a larger set.
Bytes masks_of(const ContextRecord& context) {
  const uint8_t* masks = set_masks(run, &context);
  return Bytes(masks, masks + context.last_group + 1);
}

Bytes counts_of(const ContextRecord& context) {
  const uint8_t* counts = set_counts(run, &context);
  return Bytes(counts, counts + context.last_symbol + 1);
}

Bytes group_bits_of(const ContextRecord& context) {
  return Bytes(context.group_bits, context.group_bits + 4);
}

void add_all(ContextRecord* context, std::initializer_list<int> symbols) {
  for (int s : symbols) set_add(run, context, uint8_t(s));
}

// Slots in use in every mask and count pool.
using PoolUse = std::vector<int32_t>;
PoolUse pool_use() {
  PoolUse use;
  for (const SlotPool& pool : run->mask_pools) use.push_back(pool.slot_count - pool.free_count);
  for (const SlotPool& pool : run->count_pools) use.push_back(pool.slot_count - pool.free_count);
  return use;
}

// A plain model of a set: (symbol, count) pairs in ascending symbol order.
using Model = std::vector<std::pair<uint8_t, uint8_t>>;

// Compares every view of the set with the model: the fields, the symbols
// of a small set or the group bits and mask bytes of a larger one, the
// counts, and rank and select in both directions.
void expect_matches(const ContextRecord& context, const Model& model) {
  ASSERT_FALSE(model.empty());
  ASSERT_NE(context.count_slot, NO_SLOT);
  ASSERT_EQ(int(context.last_symbol), int(model.size()) - 1);

  uint8_t group_bits[4] = {0, 0, 0, 0};
  Bytes symbols;
  Bytes masks;
  int previous_group = -1;
  Bytes counts;
  for (const auto& [symbol, count] : model) {
    int group = symbol >> 3;
    group_bits[group >> 3] = uint8_t(group_bits[group >> 3] | (1u << (group & 7)));
    if (group != previous_group) masks.push_back(0);
    masks.back() = uint8_t(masks.back() | (1u << (symbol & 7)));
    previous_group = group;
    symbols.push_back(symbol);
    counts.push_back(count);
  }
  EXPECT_EQ(set_is_small(&context), model.size() <= size_t(SET_INLINE));
  if (model.size() <= size_t(SET_INLINE)) {
    EXPECT_EQ(symbols_of(context), symbols);
  } else {
    ASSERT_EQ(int(context.last_group), int(masks.size()) - 1);
    EXPECT_EQ(group_bits_of(context), Bytes(group_bits, group_bits + 4));
    EXPECT_EQ(masks_of(context), masks);
  }
  EXPECT_EQ(counts_of(context), counts);

  int rank = 0;
  for (int s = 0; s < 256; s++) {
    bool present = rank < int(model.size()) && model[rank].first == s;
    ASSERT_EQ(set_rank_of(run, &context, uint8_t(s)), present ? rank : -1) << "symbol " << s;
    if (present) rank++;
  }
  for (size_t r = 0; r < model.size(); r++) {
    ASSERT_EQ(set_symbol_at(run, &context, uint8_t(r)), model[r].first) << "rank " << r;
  }
  if (model.size() < 256) {
    EXPECT_EQ(set_symbol_at(run, &context, uint8_t(model.size())), -1);
  }
}

TEST_F(SymbolSet, FirstAddCreatesTheStatistics) {
  ContextRecord context = fresh_context();
  EXPECT_EQ(set_add(run, &context, 0x41), 0);
  EXPECT_EQ(symbols_of(context), Bytes{0x41});
  EXPECT_EQ(counts_of(context), Bytes{0});
  EXPECT_EQ(context.last_symbol, 0);
  EXPECT_EQ(context.total, 0);
  EXPECT_EQ(context.max_count, 0);
  EXPECT_EQ(context.count_slot, INLINE_SLOT);
}

// Up to four symbols stay in the record in ascending order, each count
// following its symbol.
TEST_F(SymbolSet, SmallSetKeepsItsSymbolsInOrder) {
  ContextRecord context = fresh_context();
  set_add(run, &context, 0x41);
  set_counts(run, &context)[0] = 5;
  EXPECT_EQ(set_add(run, &context, 0x43), 1);
  EXPECT_EQ(symbols_of(context), (Bytes{0x41, 0x43}));
  EXPECT_EQ(counts_of(context), (Bytes{5, 0}));
  set_counts(run, &context)[1] = 9;
  EXPECT_EQ(set_add(run, &context, 0x40), 0);
  EXPECT_EQ(symbols_of(context), (Bytes{0x40, 0x41, 0x43}));
  EXPECT_EQ(counts_of(context), (Bytes{0, 5, 9}));
  set_counts(run, &context)[0] = 2;
  EXPECT_EQ(set_add(run, &context, 0x42), 2);
  EXPECT_EQ(symbols_of(context), (Bytes{0x40, 0x41, 0x42, 0x43}));
  EXPECT_EQ(counts_of(context), (Bytes{2, 5, 0, 9}));
  EXPECT_EQ(context.count_slot, INLINE_SLOT);
  EXPECT_TRUE(set_is_small(&context));
  // The same bytes in other places of the word are other symbols: the rank
  // compares whole bytes.
  EXPECT_EQ(set_rank_of(run, &context, 0x00), -1);
  EXPECT_EQ(set_rank_of(run, &context, 0x44), -1);
  EXPECT_EQ(set_rank_of(run, &context, 0xC1), -1);
  EXPECT_EQ(set_rank_of(run, &context, 0x42), 2);
}

// Past four symbols a set keeps group bits and a mask byte per group.
TEST_F(SymbolSet, AddsIntoAPresentGroupInPlace) {
  ContextRecord context = fresh_context();
  add_all(&context, {0x00, 0x08, 0x10, 0x18, 0x41});
  for (int r = 0; r < 5; r++) set_counts(run, &context)[r] = uint8_t(r + 1);
  ASSERT_EQ(masks_of(context), (Bytes{0x01, 0x01, 0x01, 0x01, 0x02}));
  int32_t mask_slot = context.mask_slot;

  EXPECT_EQ(set_add(run, &context, 0x43), 5);
  EXPECT_EQ(masks_of(context), (Bytes{0x01, 0x01, 0x01, 0x01, 0x0A}));
  EXPECT_EQ(context.mask_slot, mask_slot);
  EXPECT_EQ(group_bits_of(context), (Bytes{0x0F, 0x01, 0x00, 0x00}));
  EXPECT_EQ(context.last_group, 4);
  EXPECT_EQ(context.last_symbol, 5);
  EXPECT_EQ(counts_of(context), (Bytes{1, 2, 3, 4, 5, 0}));

  // A smaller symbol pushes the older counts up with their symbols.
  set_counts(run, &context)[5] = 9;
  EXPECT_EQ(set_add(run, &context, 0x40), 4);
  EXPECT_EQ(masks_of(context), (Bytes{0x01, 0x01, 0x01, 0x01, 0x0B}));
  EXPECT_EQ(counts_of(context), (Bytes{1, 2, 3, 4, 0, 5, 9}));
  EXPECT_EQ(context.last_symbol, 6);
}

// The fifth symbol turns the symbols into group bits and masks, here with a
// group of its own after the others'.
TEST_F(SymbolSet, NewGroupGetsItsMaskByteInGroupOrder) {
  ContextRecord context = fresh_context();
  add_all(&context, {0x41, 0x42, 0x43, 0x44});
  for (int r = 0; r < 4; r++) set_counts(run, &context)[r] = uint8_t(r + 1);
  EXPECT_EQ(set_add(run, &context, 0xFF), 4);
  EXPECT_FALSE(set_is_small(&context));
  EXPECT_EQ(group_bits_of(context), (Bytes{0x00, 0x01, 0x00, 0x80}));
  EXPECT_EQ(masks_of(context), (Bytes{0x1E, 0x80}));
  EXPECT_EQ(counts_of(context), (Bytes{1, 2, 3, 4, 0}));
  EXPECT_EQ(context.last_group, 1);
  EXPECT_EQ(context.mask_slot, INLINE_SLOT);

  // A group below every present one goes in front of their bytes.
  set_counts(run, &context)[4] = 5;
  EXPECT_EQ(set_add(run, &context, 0x00), 0);
  EXPECT_EQ(group_bits_of(context), (Bytes{0x01, 0x01, 0x00, 0x80}));
  EXPECT_EQ(masks_of(context), (Bytes{0x01, 0x1E, 0x80}));
  EXPECT_EQ(counts_of(context), (Bytes{0, 1, 2, 3, 4, 5}));
}

TEST_F(SymbolSet, AllSymbolsInOrderFillEverything) {
  ContextRecord context = fresh_context();
  for (int s = 0; s < 256; s++) EXPECT_EQ(set_add(run, &context, uint8_t(s)), s);
  EXPECT_EQ(context.last_symbol, 255);
  EXPECT_EQ(context.last_group, 31);
  EXPECT_EQ(group_bits_of(context), Bytes(4, 0xFF));
  EXPECT_EQ(masks_of(context), Bytes(32, 0xFF));
  EXPECT_EQ(counts_of(context), Bytes(256, 0));
  for (int s = 0; s < 256; s++) {
    EXPECT_EQ(set_rank_of(run, &context, uint8_t(s)), s);
    EXPECT_EQ(set_symbol_at(run, &context, uint8_t(s)), s);
  }
}

// Arrays of up to four bytes live in the record; longer ones in the pool of
// the power of two that holds them. They shift in place while they fit and
// move only when they cross into the record, out of it or to another pool,
// either way, with every count following its symbol.
TEST_F(SymbolSet, ArraysMoveOnlyWhenTheyOutgrowTheirPlace) {
  ContextRecord context = fresh_context();
  constexpr int IN_RECORD = -1;
  const int expected_pool[] = {IN_RECORD, IN_RECORD, IN_RECORD, IN_RECORD, 7, 7, 7, 7, 15};  // for 1 to 9 symbols
  auto expect_place = [&](int n) {
    int pool = expected_pool[n - 1];
    if (pool == IN_RECORD) {
      EXPECT_EQ(context.count_slot, INLINE_SLOT);
      EXPECT_EQ(set_counts(run, &context), context.inline_counts);
      EXPECT_TRUE(set_is_small(&context));
    } else {
      EXPECT_EQ(set_pool_of(context.last_symbol), pool);
      EXPECT_EQ(set_pool_of(context.last_group), pool);
      EXPECT_EQ(set_counts(run, &context), pool_slot(&run->count_pools[pool], context.count_slot));
      EXPECT_EQ(set_masks(run, &context), pool_slot(&run->mask_pools[pool], context.mask_slot));
    }
    // Only the pool that holds the arrays has a slot in use.
    for (int k : {7, 15}) {
      EXPECT_EQ(run->count_pools[k].slot_count - run->count_pools[k].free_count, k == pool ? 1 : 0) << "pool " << k;
      EXPECT_EQ(run->mask_pools[k].slot_count - run->mask_pools[k].free_count, k == pool ? 1 : 0) << "pool " << k;
    }
  };
  Model model;
  // Symbols in groups of their own, each below the ones before, so that every
  // add shifts both arrays from the front.
  for (int n = 1; n <= 9; n++) {
    SCOPED_TRACE("adding symbol " + std::to_string(n));
    int32_t count_slot = context.count_slot;
    int32_t mask_slot = context.mask_slot;
    uint8_t symbol = uint8_t(0x80 - 8 * n);
    ASSERT_EQ(set_add(run, &context, symbol), 0);
    set_counts(run, &context)[0] = uint8_t(n);
    model.insert(model.begin(), {symbol, uint8_t(n)});
    expect_place(n);
    if (n > 1 && expected_pool[n - 1] == expected_pool[n - 2]) {
      EXPECT_EQ(context.count_slot, count_slot);
      if (expected_pool[n - 1] != IN_RECORD) {
        EXPECT_EQ(context.mask_slot, mask_slot);
      }
    }
    expect_matches(context, model);
  }
  for (int n = 9; n >= 2; n--) {
    SCOPED_TRACE("removing down to " + std::to_string(n - 1) + " symbols");
    int32_t count_slot = context.count_slot;
    set_remove(run, &context, uint8_t(n - 1));  // the last rank
    model.pop_back();
    expect_place(n - 1);
    if (expected_pool[n - 2] == expected_pool[n - 1]) {
      EXPECT_EQ(context.count_slot, count_slot);
    }
    expect_matches(context, model);
  }
  set_release(run, &context);
  for (int k : {7, 15}) EXPECT_EQ(run->count_pools[k].slot_count - run->count_pools[k].free_count, 0);
}

TEST_F(SymbolSet, AddingAPresentSymbolChangesNothing) {
  // A small set, and one with masks and counts in pool slots.
  for (std::vector<int> symbols : {std::vector<int>{0x10, 0x41, 0x43, 0xFF}, std::vector<int>{0x10, 0x41, 0x43, 0x81, 0xC1, 0xFF}}) {
    SCOPED_TRACE(::testing::Message() << symbols.size() << " symbols");
    ContextRecord context = fresh_context();
    for (int s : symbols) set_add(run, &context, uint8_t(s));
    for (size_t r = 0; r < symbols.size(); r++) set_counts(run, &context)[r] = uint8_t(10 + r);
    context.total = 1234;
    context.max_count = 77;
    ContextRecord before = context;
    Bytes masks = set_is_small(&context) ? Bytes{} : masks_of(context);
    Bytes counts = counts_of(context);
    PoolUse use = pool_use();

    EXPECT_EQ(set_add(run, &context, 0x43), 2);
    EXPECT_EQ(memcmp(&before, &context, sizeof context), 0);
    if (!set_is_small(&context)) {
      EXPECT_EQ(masks_of(context), masks);
    }
    EXPECT_EQ(counts_of(context), counts);
    EXPECT_EQ(pool_use(), use);
    set_release(run, &context);
  }
}

TEST_F(SymbolSet, RankAndSelectOutsideTheSet) {
  // A small set, and the same two symbols among masks.
  for (std::vector<int> symbols : {std::vector<int>{0x41, 0x43}, std::vector<int>{0x01, 0x09, 0x41, 0x43, 0x81}}) {
    SCOPED_TRACE(::testing::Message() << symbols.size() << " symbols");
    ContextRecord context = fresh_context();
    for (int s : symbols) set_add(run, &context, uint8_t(s));
    int first = int(std::find(symbols.begin(), symbols.end(), 0x41) - symbols.begin());
    EXPECT_EQ(set_rank_of(run, &context, 0x42), -1);  // group present, bit absent
    EXPECT_EQ(set_rank_of(run, &context, 0x49), -1);  // neighbouring group, same byte
    EXPECT_EQ(set_rank_of(run, &context, 0xC3), -1);  // absent group in another byte
    EXPECT_EQ(set_rank_of(run, &context, 0x43), first + 1);
    EXPECT_EQ(set_symbol_at(run, &context, uint8_t(first)), 0x41);
    EXPECT_EQ(set_symbol_at(run, &context, uint8_t(first + 1)), 0x43);
    EXPECT_EQ(set_symbol_at(run, &context, uint8_t(symbols.size())), -1);
    EXPECT_EQ(set_symbol_at(run, &context, 255), -1);
    set_release(run, &context);
  }
}

// Removal cases: the set before, with counts 1, 2, 3, ... by rank, the rank
// removed, and the view of the set afterwards: its group bits and masks, or
// none where it is left small and holds its symbols.
struct RemoveCase {
  const char* name;
  std::vector<int> symbols;
  uint8_t rank;
  Bytes group_bits;
  Bytes masks;
  Bytes counts;
};
// Parameterised tests are named by their case, not by a dump of its bytes.
inline void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class SymbolSetRemove : public SymbolSet, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(SymbolSetRemove, LeavesTheRestInPlace) {
  const RemoveCase& c = GetParam();
  PoolUse use = pool_use();
  ContextRecord context = fresh_context();
  for (int s : c.symbols) set_add(run, &context, uint8_t(s));
  for (size_t r = 0; r < c.symbols.size(); r++) set_counts(run, &context)[r] = uint8_t(r + 1);
  context.total = 999;
  context.max_count = 42;
  set_remove(run, &context, c.rank);
  EXPECT_EQ(counts_of(context), c.counts);
  EXPECT_EQ(int(context.last_symbol), int(c.symbols.size()) - 2);
  if (c.masks.empty()) {
    Bytes left(c.symbols.begin(), c.symbols.end());
    left.erase(left.begin() + c.rank);
    EXPECT_TRUE(set_is_small(&context));
    EXPECT_EQ(symbols_of(context), left);
  } else {
    EXPECT_EQ(group_bits_of(context), c.group_bits);
    EXPECT_EQ(masks_of(context), c.masks);
    EXPECT_EQ(int(context.last_group), int(c.masks.size()) - 1);
  }
  EXPECT_EQ(context.total, 999);
  EXPECT_EQ(context.max_count, 42);
  // Every slot of the set comes back, the mask slot of one left small too.
  set_release(run, &context);
  EXPECT_EQ(pool_use(), use);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SymbolSetRemove,
    ::testing::Values(
        RemoveCase{"LastGroupDropped", {0x41, 0x43, 0x44, 0x45, 0x46, 0xFF}, 5, {0x00, 0x01, 0x00, 0x00}, {0x7A}, {1, 2, 3, 4, 5}},
        RemoveCase{"GroupKept", {0x41, 0x43, 0x44, 0x45, 0x46, 0xFF}, 0, {0x00, 0x01, 0x00, 0x80}, {0x78, 0x80}, {2, 3, 4, 5, 6}},
        RemoveCase{"MiddleGroupDropped", {0x01, 0x02, 0x03, 0x04, 0x41, 0xFF}, 4, {0x01, 0x00, 0x00, 0x80}, {0x1E, 0x80}, {1, 2, 3, 4, 6}},
        RemoveCase{"FirstGroupDropped", {0x00, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}, 0, {0x02, 0x00, 0x00, 0x00}, {0x3E}, {2, 3, 4, 5, 6}},
        RemoveCase{"BackToSymbolsFromAPoolSlot", {0x01, 0x41, 0x81, 0xC1, 0xF1}, 2, {}, {}, {1, 2, 4, 5}},
        RemoveCase{"BackToSymbolsFromTheRecord", {0x41, 0x42, 0x43, 0x44, 0xFF}, 4, {}, {}, {1, 2, 3, 4}},
        RemoveCase{"SmallMiddle", {0x10, 0x20, 0x30}, 1, {}, {}, {1, 3}},
        RemoveCase{"DownToOneSymbol", {0x7F, 0x80}, 1, {}, {}, {1}}),
    [](const ::testing::TestParamInfo<RemoveCase>& info) { return std::string(info.param.name); });

// Slots in use in every pool must be exactly those of the live sets.
void expect_pool_usage(const std::vector<const ContextRecord*>& live) {
  int mask_users[32] = {};
  int count_users[256] = {};
  for (const ContextRecord* context : live) {
    if (!set_is_small(context) && !set_inline(context->last_group)) mask_users[set_pool_of(context->last_group)]++;
    if (!set_inline(context->last_symbol)) count_users[set_pool_of(context->last_symbol)]++;
  }
  for (int k = 0; k < 32; k++) {
    ASSERT_EQ(run->mask_pools[k].slot_count - run->mask_pools[k].free_count, mask_users[k]) << "mask pool " << k;
  }
  for (int k = 0; k < 256; k++) {
    ASSERT_EQ(run->count_pools[k].slot_count - run->count_pools[k].free_count, count_users[k]) << "count pool " << k;
  }
}

// Gives a set's slots back as recycling a record does.
void drop_statistics(ContextRecord* context) {
  set_release(run, context);
  context->count_slot = NO_SLOT;
}

TEST_F(SymbolSet, RandomAddsAndRemovesMatchASortedModel) {
  constexpr int SETS = 4;
  std::mt19937 random(20240611);
  std::vector<ContextRecord> records(SETS, fresh_context());
  std::vector<Model> models(SETS);

  auto live_sets = [&]() {
    std::vector<const ContextRecord*> live{&run->order_minus_one};
    for (int i = 0; i < SETS; i++) {
      if (!models[i].empty()) live.push_back(&records[i]);
    }
    return live;
  };

  for (int step = 0; step < 16000; step++) {
    // Long phases of growth and shrinking take sets from one symbol to all
    // 256 and back.
    bool growing = (step / 2000) % 2 == 0;
    int i = int(random() % SETS);
    ContextRecord& context = records[i];
    Model& model = models[i];
    uint32_t roll = random() % 1000;
    if (roll < 2 && !model.empty()) {
      drop_statistics(&context);
      model.clear();
    } else if (model.size() < 2 || roll < (growing ? 700u : 300u)) {
      uint8_t symbol = uint8_t(random());
      auto spot = std::lower_bound(model.begin(), model.end(), std::make_pair(symbol, uint8_t(0)));
      bool present = spot != model.end() && spot->first == symbol;
      int expected_rank = int(spot - model.begin());
      // Existing statistics keep their total and running maximum.
      uint16_t total = context.total;
      uint8_t max_count = context.max_count;
      bool had_statistics = !model.empty();
      ASSERT_EQ(set_add(run, &context, symbol), expected_rank) << "step " << step;
      if (had_statistics) {
        ASSERT_EQ(context.total, total);
        ASSERT_EQ(context.max_count, max_count);
      } else {
        ASSERT_EQ(context.total, 0);
        ASSERT_EQ(context.max_count, 0);
        context.total = uint16_t(random());
        context.max_count = uint8_t(random());
      }
      if (!present) {
        uint8_t count = uint8_t(random());
        set_counts(run, &context)[expected_rank] = count;
        model.insert(spot, {symbol, count});
      }
    } else {
      uint8_t rank = uint8_t(random() % model.size());
      uint16_t total = context.total;
      uint8_t max_count = context.max_count;
      set_remove(run, &context, rank);
      model.erase(model.begin() + rank);
      ASSERT_EQ(context.total, total);
      ASSERT_EQ(context.max_count, max_count);
    }
    SCOPED_TRACE(::testing::Message() << "step " << step << " set " << i << " size " << model.size());
    if (!model.empty()) expect_matches(context, model);
    expect_pool_usage(live_sets());
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }

  // Every set still holds its own symbols and counts after all the moves.
  for (int i = 0; i < SETS; i++) {
    if (!models[i].empty()) expect_matches(records[i], models[i]);
  }
  for (int i = 0; i < SETS; i++) {
    if (!models[i].empty()) drop_statistics(&records[i]);
  }
  models.assign(SETS, Model{});
  expect_pool_usage(live_sets());
}

}  // namespace

namespace {

// Filling a set at once leaves what adding every symbol in ascending order
// leaves: the same record to the byte, leftovers included, the same slots
// and every pool as large.
TEST_F(SymbolSet, FillIsEveryAdditionInOrder) {
  ContextRecord added = fresh_context();
  for (int s = 0; s < SYMBOLS; s++) set_add(run, &added, uint8_t(s));
  std::vector<std::pair<int32_t, int32_t>> pools_added;
  for (const SlotPool& pool : run->count_pools) pools_added.emplace_back(pool.slot_count, pool.free_count);
  for (const SlotPool& pool : run->mask_pools) pools_added.emplace_back(pool.slot_count, pool.free_count);
  Bytes counts_added = counts_of(added);
  Bytes masks_added = masks_of(added);
  run_clear_model(run);

  ContextRecord filled = fresh_context();
  set_fill(run, &filled);
  std::vector<std::pair<int32_t, int32_t>> pools_filled;
  for (const SlotPool& pool : run->count_pools) pools_filled.emplace_back(pool.slot_count, pool.free_count);
  for (const SlotPool& pool : run->mask_pools) pools_filled.emplace_back(pool.slot_count, pool.free_count);
  EXPECT_EQ(memcmp(&added, &filled, sizeof added), 0);
  EXPECT_EQ(pools_filled, pools_added);
  EXPECT_EQ(counts_of(filled), counts_added);
  EXPECT_EQ(masks_of(filled), masks_added);
  for (int s = 0; s < SYMBOLS; s++) ASSERT_EQ(set_rank_of(run, &filled, uint8_t(s)), s);
}

}  // namespace
