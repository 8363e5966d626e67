// Slot numbers handed out by the pools decide where every symbol set lives,
// and both programs must hand out the same numbers, so these tests pin the
// numbering itself: highest free slot first, shrinking from the top past
// every free slot under it. The blocks behind the slots must also give memory back when
// the use falls, and survive a heap that refuses a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "tests/support/test_run.h"
#include "model/memory.h"
#include "model/pool.h"

using namespace kelm;

namespace {

// The free slots, ascending, read from every bit the map's words hold, so
// that a stray bit past the top shows up too.
std::vector<int32_t> free_list(const SlotPool& pool) {
  std::vector<int32_t> slots;
  int32_t words = (pool.free_capacity + 63) / 64;
  for (int32_t slot = 0; slot < words * 64; slot++) {
    if (((pool.free_bits[slot >> 6] >> (slot & 63)) & 1) != 0) slots.push_back(slot);
  }
  return slots;
}

std::vector<int32_t> slot_run(int32_t first, int32_t end) {
  std::vector<int32_t> slots;
  for (int32_t slot = first; slot < end; slot++) slots.push_back(slot);
  return slots;
}

std::vector<int32_t> joined(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A pool the test owns, given back whatever the test left in it.
struct OwnedPool {
  SlotPool pool;
  explicit OwnedPool(uint16_t elem_size) { pool_init(&pool, elem_size); }
  ~OwnedPool() { pool_free(&pool); }
  OwnedPool(const OwnedPool&) = delete;
  OwnedPool& operator=(const OwnedPool&) = delete;
};

// Heap failures the pool must survive, chosen per test.
bool is_shrink(MemorySite site) { return site == MEMORY_POOL_SHRINK || site == MEMORY_FREE_LIST_SHRINK; }
std::array<long, MEMORY_SITES> shrinks_seen{};  // per site: the first, third, ... shrink of each kind fail
std::array<long, MEMORY_SITES> shrinks_refused{};  // per site
bool fail_every_shrink(MemorySite site, size_t) {
  if (!is_shrink(site)) return false;
  shrinks_refused[site]++;
  return true;
}
bool fail_every_other_shrink(MemorySite site, size_t) {
  if (!is_shrink(site) || ++shrinks_seen[site] % 2 == 0) return false;
  shrinks_refused[site]++;
  return true;
}
bool fail_free_list_growth(MemorySite site, size_t) { return site == MEMORY_FREE_LIST_GROW; }

// Installs a failure hook for the life of the object.
struct FailingHeap {
  explicit FailingHeap(MemoryFailHook hook) { run->memory_fail_hook = hook; }
  ~FailingHeap() { run->memory_fail_hook = nullptr; }
  FailingHeap(const FailingHeap&) = delete;
  FailingHeap& operator=(const FailingHeap&) = delete;
};

void expect_pristine(const SlotPool& pool, uint16_t elem_size) {
  EXPECT_EQ(pool.data, nullptr);
  EXPECT_EQ(pool.free_bits, nullptr);
  EXPECT_EQ(pool.free_capacity, 0);
  EXPECT_EQ(pool.free_count, 0);
  EXPECT_EQ(pool.slot_count, 0);
  EXPECT_EQ(pool.elem_size, elem_size);
}

TEST(Pool, InitSetsOnlyTheElementSize) {
  SlotPool pool;
  memset(&pool, 0xA5, sizeof pool);
  pool_init(&pool, 17);
  expect_pristine(pool, 17);
}

TEST(Pool, FreshPoolHandsOutSlotsInOrder) {
  OwnedPool owned(3);
  SlotPool& pool = owned.pool;
  for (int32_t n = 0; n < 10; n++) {
    EXPECT_EQ(pool_take(run, &pool), n);
    EXPECT_EQ(pool.slot_count, n + 1);
    EXPECT_EQ(pool.free_count, 0);
    EXPECT_EQ(pool.free_bits, nullptr);
    ASSERT_NE(pool.data, nullptr);
    EXPECT_EQ(pool_slot(&pool, n), pool.data + 3 * n);
  }
}

// Takes slots 0 .. takes-1, releases the listed ones in order, and then
// checks the pool and the slots the following takes return.
struct ReleaseCase {
  const char* name;
  int32_t takes;
  std::vector<int32_t> releases;
  int32_t slot_count;
  std::vector<int32_t> free_list;
  std::vector<int32_t> next_takes;
};
// Parameterised tests are named by their case, not by a dump of its bytes.
inline void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class PoolRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(PoolRelease, LeavesTheExpectedSlots) {
  const ReleaseCase& c = GetParam();
  OwnedPool owned(5);
  SlotPool& pool = owned.pool;
  for (int32_t n = 0; n < c.takes; n++) ASSERT_EQ(pool_take(run, &pool), n);
  for (int32_t slot : c.releases) pool_release(run, &pool, slot);
  EXPECT_EQ(pool.slot_count, c.slot_count);
  EXPECT_EQ(free_list(pool), c.free_list);
  EXPECT_EQ(pool.free_count, int32_t(c.free_list.size()));
  if (c.slot_count == 0) {
    EXPECT_EQ(pool.data, nullptr);
    EXPECT_EQ(pool.free_bits, nullptr);
  }
  std::vector<int32_t> taken;
  for (size_t n = 0; n < c.next_takes.size(); n++) taken.push_back(pool_take(run, &pool));
  EXPECT_EQ(taken, c.next_takes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolRelease,
    ::testing::Values(
        ReleaseCase{"HighestFreeSlotFirst", 6, {2, 4}, 6, {2, 4}, {4, 2, 6}},
        ReleaseCase{"InsertsInOrder", 9, {7, 1, 4, 3}, 9, {1, 3, 4, 7}, {7, 4, 3, 1, 9}},
        ReleaseCase{"InsertsAtTheFront", 5, {3, 2, 0}, 5, {0, 2, 3}, {3, 2, 0, 5}},
        ReleaseCase{"ShrinkTakesFreeSlotsAlong", 6, {3, 1, 4, 5}, 3, {1}, {1, 3}},
        ReleaseCase{"ShrinkStopsAtASlotInUse", 6, {4, 5}, 4, {}, {4}},
        ReleaseCase{"ShrinkEmptiesTheFreeList", 4, {1, 2, 0, 3}, 0, {}, {0, 1}},
        ReleaseCase{"OnlySlotFreesTheBlock", 1, {0}, 0, {}, {0}},
        ReleaseCase{"HighestAloneShrinksByOne", 3, {2}, 2, {}, {2, 3}},
        // Free slots spread over words of the map and of its summaries:
        // 64 slots a word, 4096 a summary word.
        ReleaseCase{"HighestFirstAcrossWords",
                    12400,
                    {4096, 0, 12000, 63, 8191, 64, 8200, 4095},
                    12400,
                    {0, 63, 64, 4095, 4096, 8191, 8200, 12000},
                    {12000, 8200, 8191, 4096, 4095, 64, 63, 0, 12400}},
        ReleaseCase{"ShrinkTakesARunAcrossWords",
                    9000,
                    joined(joined({100, 3000}, slot_run(3990, 8500)), slot_run(8500, 9000)),
                    3990,
                    {100, 3000},
                    {3000, 100, 3990}},
        ReleaseCase{"ShrinkStopsAtAWordEdge",
                    9000,
                    joined(joined({100}, slot_run(4096, 8999)), {8999}),
                    4096,
                    {100},
                    {100, 4096}}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

// Random takes and releases against the rule that every slot below the top
// that is not in use is free (and only those), and the top slot is the
// highest slot in use. Every live slot keeps its bytes across the moves of
// the block, also when the heap refuses to shrink a block (`hook`).
void run_random(uint16_t elem_size, uint32_t seed, MemoryFailHook hook = nullptr) {
  SCOPED_TRACE(::testing::Message() << "elem_size " << elem_size << " seed " << seed);
  FailingHeap heap(hook);
  OwnedPool owned(elem_size);
  SlotPool& pool = owned.pool;
  std::mt19937 random(seed);
  std::map<int32_t, uint8_t> live;  // slot -> fill byte
  uint8_t next_fill = 1;

  auto check = [&]() {
    int32_t top = live.empty() ? 0 : live.rbegin()->first + 1;
    ASSERT_EQ(pool.slot_count, top);
    std::vector<int32_t> gaps;
    for (int32_t s = 0; s < top; s++) {
      if (live.count(s) == 0) gaps.push_back(s);
    }
    ASSERT_EQ(free_list(pool), gaps);
    ASSERT_EQ(pool.free_count, int32_t(gaps.size()));
    // The map never covers more slots than the block holds.
    ASSERT_LE(pool.free_capacity, pool.slot_capacity);
    if (top == 0) {
      ASSERT_EQ(pool.data, nullptr);
      ASSERT_EQ(pool.free_bits, nullptr);
    }
    for (const auto& [slot, fill] : live) {
      const uint8_t* bytes = pool_slot(&pool, slot);
      for (uint16_t i = 0; i < elem_size; i++) {
        ASSERT_EQ(bytes[i], uint8_t(fill + i)) << "slot " << slot << " byte " << i;
      }
    }
  };

  for (int step = 0; step < 3000; step++) {
    // Phases of growth and of shrinking, so the pool passes through both
    // many free slots and repeated shrinks to empty.
    bool growing = (step / 300) % 2 == 0;
    bool take = live.empty() || random() % 100 < (growing ? 70u : 30u);
    if (take) {
      std::vector<int32_t> free = free_list(pool);
      int32_t expected = free.empty() ? pool.slot_count : free.back();
      int32_t slot = pool_take(run, &pool);
      ASSERT_EQ(slot, expected);
      ASSERT_EQ(live.count(slot), 0u);
      uint8_t fill = next_fill++;
      uint8_t* bytes = pool_slot(&pool, slot);
      for (uint16_t i = 0; i < elem_size; i++) bytes[i] = uint8_t(fill + i);
      live[slot] = fill;
    } else {
      // Shrinking, half the releases are of the top slot, so that the top
      // falls far enough for the blocks to shrink.
      auto it = live.begin();
      if (!growing && random() % 2 == 0) {
        it = std::prev(live.end());
      } else {
        std::advance(it, random() % live.size());
      }
      pool_release(run, &pool, it->first);
      live.erase(it);
    }
    check();
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Emptied in random order, the pool is as pool_init left it.
  std::vector<int32_t> order;
  for (const auto& entry : live) order.push_back(entry.first);
  std::shuffle(order.begin(), order.end(), random);
  for (int32_t slot : order) {
    pool_release(run, &pool, slot);
    live.erase(slot);
    check();
    if (::testing::Test::HasFatalFailure()) return;
  }
  expect_pristine(pool, elem_size);
}

TEST(Pool, RandomTakesAndReleasesKeepSlotsAndBytes) {
  for (uint16_t elem_size : {1, 7, 256}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      run_random(elem_size, seed);
      if (HasFatalFailure()) return;
    }
  }
}

// A shrink the heap refuses keeps the larger block: the slots, their bytes
// and the free slots are the same as with the shrink done.
TEST(Pool, FailedShrinksKeepSlotsAndBytes) {
  for (MemoryFailHook hook : {fail_every_shrink, fail_every_other_shrink}) {
    for (uint16_t elem_size : {1, 256}) {
      shrinks_seen.fill(0);
      shrinks_refused.fill(0);
      SCOPED_TRACE(::testing::Message() << "elem_size " << elem_size
                                        << (hook == fail_every_shrink ? ", every shrink" : ", every other shrink"));
      run_random(elem_size, 4, hook);
      if (HasFatalFailure()) return;
      EXPECT_GT(shrinks_refused[MEMORY_POOL_SHRINK], 0);
      EXPECT_GT(shrinks_refused[MEMORY_FREE_LIST_SHRINK], 0);
    }
  }
}

// A release whose free map cannot grow loses that one slot: it is never
// handed out again and the block cannot shrink below it, while every other
// slot keeps working and keeps its bytes.
TEST(Pool, SlotIsLostWhenTheFreeListCannotGrow) {
  OwnedPool owned(2);
  SlotPool& pool = owned.pool;
  for (int32_t n = 0; n < 6; n++) {
    ASSERT_EQ(pool_take(run, &pool), n);
    memset(pool_slot(&pool, n), 'a' + n, 2);
  }
  {
    FailingHeap heap(fail_free_list_growth);
    pool_release(run, &pool, 2);
  }
  EXPECT_EQ(free_list(pool), std::vector<int32_t>{});
  EXPECT_EQ(pool.free_count, 0);
  EXPECT_EQ(pool.slot_count, 6);
  pool_release(run, &pool, 4);
  EXPECT_EQ(free_list(pool), std::vector<int32_t>{4});
  EXPECT_EQ(pool_take(run, &pool), 4);
  EXPECT_EQ(pool_take(run, &pool), 6);
  for (int32_t slot : {6, 5, 4, 3}) pool_release(run, &pool, slot);
  EXPECT_EQ(pool.slot_count, 3);
  EXPECT_EQ(free_list(pool), std::vector<int32_t>{});
  EXPECT_EQ(memcmp(pool_slot(&pool, 0), "aa", 2), 0);
  EXPECT_EQ(memcmp(pool_slot(&pool, 1), "bb", 2), 0);
  pool_release(run, &pool, 0);
  EXPECT_EQ(free_list(pool), std::vector<int32_t>{0});
  EXPECT_EQ(pool_take(run, &pool), 0);
  EXPECT_EQ(pool_take(run, &pool), 3);

  // A map that exists but whose words end below the slot loses it the same way.
  while (pool.slot_count < 70) pool_take(run, &pool);
  ASSERT_LE(pool.free_capacity, 64);
  {
    FailingHeap heap(fail_free_list_growth);
    pool_release(run, &pool, 66);
  }
  EXPECT_EQ(free_list(pool), std::vector<int32_t>{});
  EXPECT_EQ(pool.free_count, 0);
  pool_release(run, &pool, 65);
  EXPECT_EQ(free_list(pool), std::vector<int32_t>{65});
  EXPECT_EQ(pool_take(run, &pool), 65);
  EXPECT_EQ(pool_take(run, &pool), 70);
}

// Blocks follow the use down as well as up: a pool that once held thousands
// of slots gives the memory back when few are left in use, the block of
// slots and the map of free slots alike, and the free slots left below
// stay free through the shrinks.
TEST(Pool, BlocksShrinkBackWhenTheUseFalls) {
  constexpr int32_t PEAK = 4000;
  constexpr int32_t LEFT = 10;
  OwnedPool owned(16);
  SlotPool& pool = owned.pool;
  for (int32_t n = 0; n < PEAK; n++) pool_take(run, &pool);
  ASSERT_GE(pool.slot_capacity, PEAK);
  for (int32_t slot = PEAK - 1; slot >= LEFT; slot--) pool_release(run, &pool, slot);
  ASSERT_EQ(pool.slot_count, LEFT);
  EXPECT_LE(pool.slot_capacity, 4 * LEFT);

  // Every other slot free, then the slots in use released from the top down.
  while (pool.slot_count < PEAK) pool_take(run, &pool);
  for (int32_t slot = 0; slot < PEAK - 1; slot += 2) pool_release(run, &pool, slot);
  ASSERT_EQ(pool.free_count, PEAK / 2);
  ASSERT_GE(pool.free_capacity, PEAK);
  for (int32_t slot = PEAK - 1; slot > 2 * LEFT; slot -= 2) pool_release(run, &pool, slot);
  ASSERT_EQ(pool.slot_count, 2 * LEFT);
  std::vector<int32_t> evens;
  for (int32_t slot = 0; slot < 2 * LEFT - 1; slot += 2) evens.push_back(slot);
  EXPECT_EQ(free_list(pool), evens);
  EXPECT_EQ(pool.free_count, LEFT);
  EXPECT_LE(pool.slot_capacity, 8 * LEFT);
  EXPECT_LE(pool.free_capacity, 8 * LEFT);
}

// The same fall with every shrink refused: both blocks stay large, the free
// slots below stay free and come back highest first, and the map grows
// again from its smaller self in the larger block.
TEST(Pool, FreeSlotsSurviveRefusedShrinks) {
  constexpr int32_t PEAK = 4000;
  constexpr int32_t TOP = 20;
  OwnedPool owned(4);
  SlotPool& pool = owned.pool;
  for (int32_t n = 0; n < PEAK; n++) pool_take(run, &pool);
  for (int32_t slot = 0; slot < PEAK - 1; slot += 2) pool_release(run, &pool, slot);
  {
    FailingHeap heap(fail_every_shrink);
    shrinks_refused.fill(0);
    for (int32_t slot = PEAK - 1; slot > TOP; slot -= 2) pool_release(run, &pool, slot);
    EXPECT_GT(shrinks_refused[MEMORY_FREE_LIST_SHRINK], 0);
  }
  ASSERT_EQ(pool.slot_count, TOP);
  EXPECT_GE(pool.slot_capacity, PEAK);
  std::vector<int32_t> evens;
  for (int32_t slot = TOP - 2; slot >= 0; slot -= 2) evens.push_back(slot);
  std::vector<int32_t> taken;
  for (size_t n = 0; n < evens.size(); n++) taken.push_back(pool_take(run, &pool));
  EXPECT_EQ(taken, evens);
  EXPECT_EQ(pool_take(run, &pool), TOP);

  while (pool.slot_count < PEAK) pool_take(run, &pool);
  for (int32_t slot : {3000, 70, 2047}) pool_release(run, &pool, slot);
  EXPECT_EQ(free_list(pool), (std::vector<int32_t>{70, 2047, 3000}));
  EXPECT_EQ(pool_take(run, &pool), 3000);
  EXPECT_EQ(pool_take(run, &pool), 2047);
  EXPECT_EQ(pool_take(run, &pool), 70);
  EXPECT_EQ(pool_take(run, &pool), PEAK);
}

TEST(Pool, EmptiedInAnyOrderIsBackToItsStart) {
  for (uint32_t seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    OwnedPool owned(4);
    SlotPool& pool = owned.pool;
    std::vector<int32_t> slots;
    for (int32_t n = 0; n < 40; n++) slots.push_back(pool_take(run, &pool));
    std::mt19937 random(seed);
    std::shuffle(slots.begin(), slots.end(), random);
    for (int32_t slot : slots) pool_release(run, &pool, slot);
    expect_pristine(pool, 4);
    EXPECT_EQ(pool_take(run, &pool), 0);
  }
}

}  // namespace
