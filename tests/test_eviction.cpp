// Eviction and touch tracking: what a victim takes with it (pool slots, the
// suffix links that name it, its trie path),
// what its record keeps for the next context, and how a victim that was
// touched for the current byte drops out of the update.
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/model_fixture.h"

using Eviction = ModelTest;

namespace {

// An order-1 context for each of the bytes until records_used reaches target:
// fillers that push the next records to chosen indexes.
void fill_records_to(int32_t target, uint8_t* next_byte) {
  while (run->contexts.records_used < target) create_fresh_context((*next_byte)++);
}

// The suffix "a" with the dependents xa, ya and za at records 7, 12 and 30,
// linked in that order.
struct DependentsScene {
  ContextRecord* suffix;
  ContextRecord* xa;
  ContextRecord* ya;
  ContextRecord* za;
};

DependentsScene build_dependents_scene() {
  DependentsScene scene{};
  put("xayaza");
  ContextRecord* x = grow_context(0, 1);
  ContextRecord* y = grow_context(2, 1);
  ContextRecord* z = grow_context(4, 1);
  uint8_t filler = 0x80;
  fill_records_to(7, &filler);
  x->last_symbol = 1;  // left by an earlier occupant: x is extended
  scene.xa = context_child(run, x, 1);
  fill_records_to(12, &filler);
  y->last_symbol = 1;
  scene.ya = context_child(run, y, 3);
  fill_records_to(30, &filler);
  z->last_symbol = 1;
  scene.za = context_child(run, z, 5);
  scene.suffix = context_suffix(run, scene.xa);
  EXPECT_EQ(context_suffix(run, scene.ya), scene.suffix);
  EXPECT_EQ(context_suffix(run, scene.za), scene.suffix);
  return scene;
}

struct PoolSnapshot {
  std::vector<std::vector<int32_t>> pools;  // slot_count, then the free slots, per pool
};

PoolSnapshot snapshot_pools() {
  PoolSnapshot snap;
  for (const SlotPool* family : {run->mask_pools, run->count_pools}) {
    int count = family == run->mask_pools ? GROUPS : SYMBOLS;
    for (int k = 0; k < count; k++) {
      std::vector<int32_t> state{family[k].slot_count};
      for (int32_t slot = 0; slot < family[k].slot_count; slot++) {
        if (pool_slot_free(&family[k], slot)) state.push_back(slot);
      }
      snap.pools.push_back(state);
    }
  }
  return snap;
}

}  // namespace

// Record indexes as in the worked example: one dependent goes, and the others
// keep their links to the suffix.
struct DropCase {
  const char* name;
  ContextIndex victim;
  std::vector<ContextIndex> left;
};
// Parameterised tests are named by their case, not by a dump of its bytes.
inline void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DependentsDrop : public ModelTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DependentsDrop, OtherDependentsKeepTheirLinks) {
  const DropCase& c = GetParam();
  DependentsScene scene = build_dependents_scene();
  ASSERT_EQ(context_index_of(run, scene.xa), 7);
  ASSERT_EQ(context_index_of(run, scene.ya), 12);
  ASSERT_EQ(context_index_of(run, scene.za), 30);
  ASSERT_EQ(dependents_of(scene.suffix), (std::vector<ContextIndex>{7, 12, 30}));

  make_next_victim(context_at(run, c.victim));
  ContextRecord* created;
  {
    FullTable full;
    created = create_fresh_context(0xF0);
  }
  EXPECT_EQ(context_index_of(run, created), c.victim);
  EXPECT_EQ(dependents_of(scene.suffix), c.left);
  EXPECT_EQ(context_cached_suffix(run, created), nullptr);
  // The dependents left need no lookup: nothing new is made for them.
  int32_t used = run->contexts.records_used;
  for (ContextIndex d : c.left) EXPECT_EQ(context_suffix(run, context_at(run, d)), scene.suffix);
  EXPECT_EQ(run->contexts.records_used, used);
  EXPECT_MODEL_SOUND();
}

INSTANTIATE_TEST_SUITE_P(Cases, DependentsDrop,
                         ::testing::Values(DropCase{"Middle", 12, {7, 30}}, DropCase{"First", 7, {12, 30}},
                                           DropCase{"Last", 30, {7, 12}}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(Eviction, OnlyDependentLeavesItsSuffixWithoutDependents) {
  put("xa");
  ContextRecord* xa = grow_context(0, 2);
  ContextRecord* a = context_suffix(run, xa);
  ASSERT_EQ(dependents_of(a), std::vector<ContextIndex>{context_index_of(run, xa)});

  make_next_victim(xa);
  {
    FullTable full;
    create_fresh_context(0xF0);
  }
  EXPECT_EQ(dependents_of(a), std::vector<ContextIndex>{});
  EXPECT_EQ(lookup("xa"), nullptr);
  EXPECT_EQ(lookup("a"), a);
  EXPECT_MODEL_SOUND();
}

// The suffix goes: its dependents lose their links, the record's new context
// inherits none of them, and the next lookups create the suffix again once
// and then find it.
TEST_F(Eviction, VictimWithDependentsClearsTheirLinks) {
  DependentsScene scene = build_dependents_scene();
  ContextRecord* a = scene.suffix;
  ASSERT_EQ(context_suffix(run, a), root);  // the victim is itself a dependent too
  ContextIndex a_index = context_index_of(run, a);

  make_next_victim(a);
  ContextRecord* created;
  {
    FullTable full;
    created = create_fresh_context(0xF0);
  }
  ASSERT_EQ(created, a);  // same record, now another context
  EXPECT_EQ(string_of(created), "\xF0");
  EXPECT_EQ(dependents_of(created), std::vector<ContextIndex>{});
  EXPECT_EQ(lookup("a"), nullptr);
  for (ContextRecord* dependent : {scene.xa, scene.ya, scene.za}) EXPECT_EQ(context_cached_suffix(run, dependent), nullptr);
  for (ContextIndex d : dependents_of(root)) EXPECT_NE(d, a_index);
  EXPECT_MODEL_SOUND();

  int32_t used = run->contexts.records_used;
  ContextRecord* again = context_suffix(run, scene.xa);
  EXPECT_NE(again, created);
  EXPECT_EQ(run->contexts.records_used, used + 1);
  EXPECT_EQ(lookup("a"), again);
  EXPECT_EQ(again->start, 1u);
  EXPECT_EQ(context_suffix(run, scene.za), again);
  EXPECT_EQ(run->contexts.records_used, used + 1);
  EXPECT_EQ(dependents_of(again), (std::vector<ContextIndex>{7, 30}));
  EXPECT_MODEL_SOUND();
}

// A victim with statistics gives both its slots back; its record keeps the
// statistics fields for the next context, which has none of its own, and
// the leftover symbol count decides that the next context is extended.
TEST_F(Eviction, VictimWithStatisticsReleasesItsSlotsAndLeavesItsFields) {
  // "a" learns five symbols from five groups, and gets two dependents.
  put("a\x62" "a\x13" "a\xE0" "a\x31" "a\xC5" "xaya");
  ContextRecord* a = grow_context(0, 1);
  for (HistoryPos pos : {1u, 3u, 5u, 7u, 9u}) learn(a, pos);
  ASSERT_EQ(a->last_symbol, 4);
  ASSERT_EQ(a->last_group, 4);
  ContextRecord* xa = grow_context(10, 2);
  ContextRecord* ya = grow_context(12, 2);
  ASSERT_EQ(context_suffix(run, xa), a);
  ASSERT_EQ(context_suffix(run, ya), a);
  // Five bytes of each kind: too many for the record, in the pools of
  // arrays of eight.
  ASSERT_EQ(run->mask_pools[7].slot_count, 1);
  ASSERT_EQ(run->count_pools[7].slot_count, 1);
  ContextRecord before = *a;

  make_next_victim(a);
  ContextRecord* created;
  {
    FullTable full;
    created = create_fresh_context(0xF0);
  }
  ASSERT_EQ(created, a);
  // Both pools held only the victim's arrays.
  EXPECT_EQ(run->mask_pools[7].slot_count, 0);
  EXPECT_EQ(run->mask_pools[7].data, nullptr);
  EXPECT_EQ(run->count_pools[7].slot_count, 0);
  EXPECT_EQ(run->count_pools[7].data, nullptr);

  EXPECT_EQ(created->count_slot, NO_SLOT);
  EXPECT_EQ(dependents_of(created), std::vector<ContextIndex>{});
  EXPECT_EQ(created->order, 1);
  EXPECT_EQ(created->mask_slot, before.mask_slot);
  EXPECT_EQ(created->total, before.total);
  EXPECT_EQ(created->max_count, before.max_count);
  EXPECT_EQ(created->last_symbol, 4);
  EXPECT_EQ(created->last_group, before.last_group);
  EXPECT_EQ(memcmp(created->group_bits, before.group_bits, sizeof before.group_bits), 0);
  EXPECT_EQ(context_cached_suffix(run, xa), nullptr);
  EXPECT_EQ(context_cached_suffix(run, ya), nullptr);
  EXPECT_MODEL_SOUND();

  HistoryPos pos = put("q");
  ContextRecord* child = context_child(run, created, pos);
  EXPECT_EQ(child->order, 2);
  EXPECT_EQ(string_of(child), "\xF0q");
}

// A record taken over from a context with statistics still names that
// context's slots, and by now another context may own them: evicting the new
// context, which has no statistics, must leave every pool alone.
TEST_F(Eviction, VictimWithoutStatisticsReleasesNoSlot) {
  // Five symbols from five groups each: arrays in the pools, not the record.
  put("d\x62" "d\x13" "d\xE0" "d\x31" "d\xC5" "a\x62" "a\x13" "a\xE0" "a\x31" "a\xC5" "c\x62" "c\x13" "c\xE0"
      "c\x31" "c\xC5");
  ContextRecord* d = grow_context(0, 1);
  for (HistoryPos pos : {1u, 3u, 5u, 7u, 9u}) learn(d, pos);
  ContextRecord* a = grow_context(10, 1);
  for (HistoryPos pos : {11u, 13u, 15u, 17u, 19u}) learn(a, pos);
  ASSERT_EQ(a->mask_slot, 1);  // d holds slot 0 of the same pools
  make_next_victim(a);
  ContextRecord* created;
  {
    FullTable full;
    created = create_fresh_context(0xF0);
  }
  ASSERT_EQ(created, a);
  ContextRecord* c = grow_context(20, 1);
  for (HistoryPos pos : {21u, 23u, 25u, 27u, 29u}) learn(c, pos);
  ASSERT_FALSE(context_has_stats(created));
  ASSERT_EQ(created->last_group, c->last_group);
  ASSERT_EQ(created->mask_slot, c->mask_slot);
  PoolSnapshot before = snapshot_pools();

  make_next_victim(created);
  {
    FullTable full;
    EXPECT_EQ(create_fresh_context(0xF1), created);
  }
  EXPECT_EQ(snapshot_pools().pools, before.pools);
  EXPECT_MODEL_SOUND();
}

// While the suffix of a context first in line is looked up, that context
// stands aside: the lookup's eviction takes the next one, and the context is
// first in line again afterwards.
TEST_F(Eviction, SuffixLookupProtectsTheContextFirstInLine) {
  put("ab");
  ContextRecord* ab = grow_context(0, 2);
  ContextRecord* a = lookup("a");
  ASSERT_NE(a, nullptr);
  make_next_victim(ab);
  ASSERT_EQ(chunk_queue(0), (std::vector<int32_t>{context_index_of(run, ab), context_index_of(run, a)}));
  ContextIndex a_index = context_index_of(run, a);

  ContextRecord* b;
  {
    FullTable full;
    b = context_suffix(run, ab);
  }
  EXPECT_EQ(context_index_of(run, b), a_index);
  EXPECT_EQ(string_of(b), "b");
  EXPECT_EQ(lookup("ab"), ab);
  EXPECT_EQ(lookup("a"), nullptr);
  EXPECT_EQ(chunk_queue(0).front(), context_index_of(run, ab));
  EXPECT_EQ(ab->ref, run->history.chunks[0].refs.head);
  EXPECT_EQ(context_cached_suffix(run, ab), b);
  EXPECT_MODEL_SOUND();
}

// Every creation in a full table costs the oldest context; the root holds no
// reference and keeps record 0 however many contexts pass through.
TEST_F(Eviction, RootRecordIsNeverHandedOut) {
  put("ab");
  grow_context(0, 1);
  grow_context(1, 1);
  {
    FullTable full;
    for (int i = 0; i < 12; i++) {
      ContextIndex created = context_index_of(run, create_fresh_context(uint8_t(0xA0 + i)));
      EXPECT_TRUE(created == 1 || created == 2) << created;
    }
  }
  EXPECT_EQ(context_at(run, 0)->node, TRIE_ROOT);
  EXPECT_EQ(trie_node(run, TRIE_ROOT)->context, 0);
  EXPECT_EQ(context_at(run, 0)->order, 0);
  EXPECT_EQ(lookup(""), root);
  EXPECT_EQ(lookup("a"), nullptr);
  EXPECT_EQ(lookup("b"), nullptr);
  EXPECT_MODEL_SOUND();
}

// A context touched for the current byte and then evicted does not learn the
// byte; the context that takes over its record learns it once if it was
// touched itself, although the index then stands twice in the queue.
struct TouchCase {
  const char* name;
  bool touch_new_context;
};
// Parameterised tests are named by their case, not by a dump of its bytes.
inline void PrintTo(const TouchCase& c, std::ostream* os) { *os << c.name; }

class TouchedThenEvicted : public ModelTest, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(TouchedThenEvicted, StaleEntryIsSkipped) {
  put("ab");
  ContextRecord* a = grow_context(0, 1);
  ContextIndex a_index = context_index_of(run, a);
  grow_context(1, 1);

  touched_add(run, root);
  touched_add(run, a);
  ASSERT_TRUE(touched_test(run, a_index));
  make_next_victim(a);
  ContextRecord* created;
  {
    FullTable full;
    created = create_fresh_context(0xF0);
  }
  ASSERT_EQ(created, a);
  EXPECT_FALSE(touched_test(run, a_index));
  if (GetParam().touch_new_context) touched_add(run, created);

  HistoryPos pos = put("q");
  stats_update(run, 'q', pos);

  EXPECT_EQ(root->total, 1);
  if (GetParam().touch_new_context) {
    ASSERT_TRUE(context_has_stats(created));
    EXPECT_EQ(created->last_symbol, 0);
    EXPECT_EQ(created->total, 1);
    EXPECT_EQ(created->max_count, 1);
    EXPECT_EQ(created->start, pos - 1);
  } else {
    EXPECT_FALSE(context_has_stats(created));
  }
  EXPECT_MODEL_SOUND();  // also: queue drained, bits clear, one reference each
}

INSTANTIATE_TEST_SUITE_P(Cases, TouchedThenEvicted,
                         ::testing::Values(TouchCase{"NewContextNotTouched", false},
                                           TouchCase{"NewContextTouchedToo", true}),
                         [](const ::testing::TestParamInfo<TouchCase>& info) { return std::string(info.param.name); });
