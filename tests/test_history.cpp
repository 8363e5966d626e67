// The history's chunk queues decide which context is evicted, so both
// programs must agree on every queue operation and on the chunk that
// history_oldest_ref takes from; the byte store must read back across chunk
// boundaries up to the last chunk the 16-bit chunk count allows, keep every
// byte a context can still read and give back all others.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <list>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model/history.h"
#include "model/memory.h"
#include "model/run.h"
#include "stream/failure.h"
#include "tests/support/harness.h"
#include "tests/support/model_fixture.h"

using namespace kelm;

namespace {

using Values = std::vector<int32_t>;

// Takes a node out of the middle of its queue and gives it back: the model
// only ever moves nodes, but unlinking alone shows every relinking case.
void refqueue_unlink(Run* run, RefQueue* queue, RefIndex node) {
  RefQueue nowhere;
  refqueue_init(&nowhere);
  refqueue_move_to_tail(run, queue, &nowhere, node);
  memory_give_back_node<RefNode, &RefNode::next>(&run->ref_store, run->ref_nodes, node);
}

// Walks the queue both ways and checks every link against the other
// direction, then compares the values with the expected order.
::testing::AssertionResult queue_is(const RefQueue& queue, const Values& expected) {
  Values forward;
  RefIndex previous = NO_REF;
  for (RefIndex index = queue.head; index != NO_REF; index = ref_node(run, index)->next) {
    const RefNode* node = ref_node(run, index);
    if (node->prev != previous) return ::testing::AssertionFailure() << "broken prev link after " << forward.size();
    forward.push_back(node->value);
    previous = index;
    if (forward.size() > expected.size() + 1) return ::testing::AssertionFailure() << "queue longer than expected";
  }
  if (queue.tail != previous) return ::testing::AssertionFailure() << "tail is not the last node";
  Values backward;
  for (RefIndex index = queue.tail; index != NO_REF; index = ref_node(run, index)->prev) {
    backward.push_back(ref_node(run, index)->value);
    if (backward.size() > forward.size()) return ::testing::AssertionFailure() << "prev chain longer than next chain";
  }
  std::reverse(backward.begin(), backward.end());
  if (forward != backward) return ::testing::AssertionFailure() << "the two directions disagree";
  if (forward != expected) {
    std::ostringstream text;
    text << "queue holds";
    for (int32_t v : forward) text << ' ' << v;
    text << ", expected";
    for (int32_t v : expected) text << ' ' << v;
    return ::testing::AssertionFailure() << text.str();
  }
  return ::testing::AssertionSuccess();
}

// Every test starts from an empty model and gives back what it built.
class ModelState : public ::testing::Test {
 protected:
  void SetUp() override { run_clear_model(run); }
  void TearDown() override { run_clear_model(run); }
};

using RefQueueTest = ModelState;

TEST_F(RefQueueTest, PopsInPushOrderThenNothing) {
  RefQueue queue;
  refqueue_init(&queue);
  EXPECT_TRUE(queue_is(queue, {}));
  EXPECT_EQ(queue.stash, REF_NONE);
  EXPECT_EQ(refqueue_pop(run, &queue), REF_NONE);

  RefIndex five = refqueue_push(run, &queue, 5);
  RefIndex seven = refqueue_push(run, &queue, 7);
  EXPECT_EQ(ref_node(run, five)->value, 5);
  EXPECT_EQ(ref_node(run, seven)->value, 7);
  EXPECT_EQ(queue.head, five);
  EXPECT_EQ(queue.tail, seven);
  EXPECT_TRUE(queue_is(queue, {5, 7}));
  EXPECT_EQ(refqueue_pop(run, &queue), 5);
  EXPECT_TRUE(queue_is(queue, {7}));
  EXPECT_EQ(refqueue_pop(run, &queue), 7);
  EXPECT_TRUE(queue_is(queue, {}));
  EXPECT_EQ(refqueue_pop(run, &queue), REF_NONE);
  EXPECT_EQ(queue.stash, REF_NONE);
}

TEST_F(RefQueueTest, StashTakesOnlyTheHeadValue) {
  RefQueue queue;
  refqueue_init(&queue);
  EXPECT_EQ(refqueue_stash_head(run, &queue, 3), 0);  // empty queue
  EXPECT_EQ(queue.stash, REF_NONE);

  refqueue_push(run, &queue, 3);
  refqueue_push(run, &queue, 4);
  refqueue_push(run, &queue, 5);
  RefIndex head = queue.head;
  EXPECT_EQ(refqueue_stash_head(run, &queue, 4), 0);  // present, but not at the head
  EXPECT_EQ(queue.stash, REF_NONE);
  EXPECT_EQ(queue.head, head);
  EXPECT_TRUE(queue_is(queue, {3, 4, 5}));

  EXPECT_EQ(refqueue_stash_head(run, &queue, 3), 1);
  EXPECT_EQ(queue.stash, 3);
  EXPECT_TRUE(queue_is(queue, {4, 5}));

  RefIndex restored = refqueue_restore_head(run, &queue);
  EXPECT_EQ(ref_node(run, restored)->value, 3);
  EXPECT_EQ(queue.head, restored);
  EXPECT_EQ(queue.stash, REF_NONE);
  EXPECT_TRUE(queue_is(queue, {3, 4, 5}));
  EXPECT_EQ(refqueue_pop(run, &queue), 3);
}

TEST_F(RefQueueTest, StashOfTheOnlyNodeAndRestoreIntoTheEmptyQueue) {
  RefQueue queue;
  refqueue_init(&queue);
  refqueue_push(run, &queue, 9);
  EXPECT_EQ(refqueue_stash_head(run, &queue, 9), 1);
  EXPECT_TRUE(queue_is(queue, {}));
  RefIndex restored = refqueue_restore_head(run, &queue);
  EXPECT_EQ(queue.head, restored);
  EXPECT_EQ(queue.tail, restored);
  EXPECT_TRUE(queue_is(queue, {9}));
  // The restored node is a proper tail: pushes go behind it.
  refqueue_push(run, &queue, 10);
  EXPECT_TRUE(queue_is(queue, {9, 10}));
}

struct UnlinkCase {
  const char* name;
  Values before;
  size_t unlinked;
  Values after;
};
// Parameterised tests are named by their case, not by a dump of its bytes.
inline void PrintTo(const UnlinkCase& c, std::ostream* os) { *os << c.name; }

class RefQueueUnlink : public ModelState, public ::testing::WithParamInterface<UnlinkCase> {};

TEST_P(RefQueueUnlink, RelinksTheNeighbours) {
  const UnlinkCase& c = GetParam();
  RefQueue queue;
  refqueue_init(&queue);
  std::vector<RefIndex> nodes;
  for (int32_t v : c.before) nodes.push_back(refqueue_push(run, &queue, v));
  refqueue_unlink(run, &queue, nodes[c.unlinked]);
  EXPECT_TRUE(queue_is(queue, c.after));
  if (c.after.empty()) {
    EXPECT_EQ(queue.head, NO_REF);
    EXPECT_EQ(queue.tail, NO_REF);
  }
  // The queue goes on working at both ends.
  refqueue_push(run, &queue, 99);
  Values with_push = c.after;
  with_push.push_back(99);
  EXPECT_TRUE(queue_is(queue, with_push));
  EXPECT_EQ(refqueue_pop(run, &queue), with_push.front());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefQueueUnlink,
                         ::testing::Values(UnlinkCase{"Only", {1}, 0, {}}, UnlinkCase{"Head", {1, 2, 3}, 0, {2, 3}},
                                           UnlinkCase{"Tail", {1, 2, 3}, 2, {1, 2}},
                                           UnlinkCase{"Middle", {1, 2, 3}, 1, {1, 3}},
                                           UnlinkCase{"HeadOfTwo", {1, 2}, 0, {2}},
                                           UnlinkCase{"TailOfTwo", {1, 2}, 1, {1}}),
                         [](const ::testing::TestParamInfo<UnlinkCase>& info) { return std::string(info.param.name); });

// A move takes a node out and links it again at the tail of its own queue or
// of another, keeping the node: the reference a record holds stays valid.
struct MoveCase {
  const char* name;
  Values from;    // the queue the node leaves
  Values to;      // the other queue, or none: a move within `from`
  bool same;      // the move stays in `from`
  size_t moved;   // position in `from` of the moved node
  Values from_after;
  Values to_after;
};
inline void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class RefQueueMove : public ModelState, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(RefQueueMove, RelinksAtTheTailAndKeepsTheNode) {
  const MoveCase& c = GetParam();
  RefQueue from;
  RefQueue to;
  refqueue_init(&from);
  refqueue_init(&to);
  std::vector<RefIndex> nodes;
  for (int32_t v : c.from) nodes.push_back(refqueue_push(run, &from, v));
  for (int32_t v : c.to) refqueue_push(run, &to, v);
  RefIndex node = nodes[c.moved];
  refqueue_move_to_tail(run, &from, c.same ? &from : &to, node);
  EXPECT_TRUE(queue_is(from, c.from_after));
  if (!c.same) {
    EXPECT_TRUE(queue_is(to, c.to_after));
  }
  RefQueue& target = c.same ? from : to;
  EXPECT_EQ(target.tail, node);
  EXPECT_EQ(ref_node(run, node)->value, c.from[c.moved]);
  // Both queues go on working at both ends.
  refqueue_push(run, &target, 99);
  EXPECT_EQ(ref_node(run, target.tail)->value, 99);
  EXPECT_EQ(ref_node(run, target.tail)->prev, node);
  if (!c.from_after.empty() && !c.same) {
    EXPECT_EQ(refqueue_pop(run, &from), c.from_after.front());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefQueueMove,
    ::testing::Values(MoveCase{"HeadWithinItsQueue", {1, 2, 3}, {}, true, 0, {2, 3, 1}, {}},
                      MoveCase{"MiddleWithinItsQueue", {1, 2, 3}, {}, true, 1, {1, 3, 2}, {}},
                      MoveCase{"TailWithinItsQueue", {1, 2, 3}, {}, true, 2, {1, 2, 3}, {}},
                      MoveCase{"OnlyWithinItsQueue", {1}, {}, true, 0, {1}, {}},
                      MoveCase{"OnlyIntoAnEmptyQueue", {1}, {}, false, 0, {}, {1}},
                      MoveCase{"HeadIntoAnotherQueue", {1, 2, 3}, {7, 8}, false, 0, {2, 3}, {7, 8, 1}},
                      MoveCase{"MiddleIntoAnotherQueue", {1, 2, 3}, {7}, false, 1, {1, 3}, {7, 2}},
                      MoveCase{"TailIntoAnEmptyQueue", {1, 2, 3}, {}, false, 2, {1, 2}, {3}}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// Nodes are recycled between queues; a node handed out twice, or one given
// back while still linked, shows up as a queue that no longer matches its
// model. Enough nodes are alive at the peak to need several blocks.
TEST_F(RefQueueTest, RandomOperationsOnSeveralQueuesMatchLists) {
  constexpr int QUEUES = 4;
  struct Entry {
    int32_t value;
    RefIndex node;
  };
  RefQueue queues[QUEUES];
  std::list<Entry> models[QUEUES];
  bool stashed[QUEUES] = {};
  for (RefQueue& queue : queues) refqueue_init(&queue);
  std::mt19937 random(77);
  int32_t next_value = 0;

  for (int step = 0; step < 40000; step++) {
    bool growing = (step / 10000) % 2 == 0;
    int q = int(random() % QUEUES);
    RefQueue& queue = queues[q];
    std::list<Entry>& model = models[q];
    uint32_t roll = random() % 100;
    if (stashed[q] && roll < 30) {
      RefIndex node = refqueue_restore_head(run, &queue);
      ASSERT_EQ(queue.stash, REF_NONE);
      model.push_front({ref_node(run, node)->value, node});
      stashed[q] = false;
    } else if (roll < (growing ? 70u : 20u)) {
      int32_t value = next_value++;
      model.push_back({value, refqueue_push(run, &queue, value)});
    } else if (roll < (growing ? 80u : 60u)) {
      int32_t expected = model.empty() ? REF_NONE : model.front().value;
      ASSERT_EQ(refqueue_pop(run, &queue), expected) << "step " << step;
      if (!model.empty()) model.pop_front();
    } else if (roll < 85) {
      if (model.empty()) continue;
      auto it = model.begin();
      std::advance(it, random() % model.size());
      refqueue_unlink(run, &queue, it->node);
      model.erase(it);
    } else if (roll < 90) {
      // A move, to this queue or another, keeps its node.
      if (model.empty()) continue;
      auto it = model.begin();
      std::advance(it, random() % model.size());
      int t = int(random() % QUEUES);
      refqueue_move_to_tail(run, &queue, &queues[t], it->node);
      Entry entry = *it;
      model.erase(it);
      models[t].push_back(entry);
      Values target;
      for (const Entry& e : models[t]) target.push_back(e.value);
      ASSERT_TRUE(queue_is(queues[t], target)) << "step " << step << " queue " << t;
    } else if (!stashed[q] && !model.empty()) {
      // Half the time the value asked for is not the head's.
      bool at_head = random() % 2 == 0;
      int32_t value = at_head ? model.front().value : model.back().value;
      int expected = (at_head || model.size() == 1) ? 1 : 0;
      ASSERT_EQ(refqueue_stash_head(run, &queue, value), expected) << "step " << step;
      if (expected == 1) {
        ASSERT_EQ(queue.stash, value);
        model.pop_front();
        stashed[q] = true;
      } else {
        ASSERT_EQ(queue.stash, REF_NONE);
      }
    }
    Values values;
    for (const Entry& entry : model) values.push_back(entry.value);
    ASSERT_TRUE(queue_is(queue, values)) << "step " << step << " queue " << q;
  }
  for (int q = 0; q < QUEUES; q++) {
    Values values;
    for (const Entry& entry : models[q]) values.push_back(entry.value);
    EXPECT_TRUE(queue_is(queues[q], values)) << "queue " << q;
  }
}

// Byte stored at each position: differs between neighbours and between
// chunks, so a read from the wrong chunk or offset shows.
uint8_t pattern(uint32_t position) { return uint8_t(position * 131u + (position >> CHUNK_BITS) * 7u + 1u); }

void append_up_to(uint32_t length) {
  while (run->history.length < length) history_append(run, pattern(run->history.length));
}

HistoryPos at(uint32_t chunk, uint32_t offset) { return (chunk << CHUNK_BITS) | offset; }

// Appends until `count` chunks have been started.
void start_chunks(uint32_t count) { append_up_to(((count - 1) << CHUNK_BITS) + 1); }

using HistoryTest = ModelState;

TEST_F(HistoryTest, ChunksStartAtTheirBoundariesAndOnlyTheNewestKeepTheirBytes) {
  // A context string starting in every chunk keeps no chunk's bytes: only
  // the HELD_CHUNKS newest have them, and read back.
  EXPECT_EQ(history_append(run, pattern(0)), 0u);
  EXPECT_EQ(run->history.chunk_count, 1);
  EXPECT_EQ(run->history.length, 1u);
  history_add_ref(run, 0, 0);
  for (uint32_t position = 1; position < 3 * CHUNK_SIZE + 2; position++) {
    ASSERT_EQ(history_append(run, pattern(position)), position);
    ASSERT_EQ(run->history.length, position + 1);
    ASSERT_EQ(run->history.chunk_count, (position + CHUNK_SIZE) / CHUNK_SIZE) << "position " << position;
    if ((position & CHUNK_MASK) == 0) {
      const HistoryChunk& chunk = run->history.chunks[position >> CHUNK_BITS];
      EXPECT_TRUE(queue_is(chunk.refs, {}));
      EXPECT_EQ(chunk.refs.stash, REF_NONE);
      EXPECT_EQ(history_byte(run, position), pattern(position));
      history_add_ref(run, position, int32_t(position >> CHUNK_BITS));
    }
  }
  EXPECT_EQ(run->history.chunk_count, 4);
  EXPECT_EQ(history_chunk_of(CHUNK_SIZE - 1), 0u);
  EXPECT_EQ(history_chunk_of(CHUNK_SIZE), 1u);
  static_assert(HELD_CHUNKS == 2, "the chunks below are the two newest of four");
  for (uint32_t chunk = 0; chunk < 4; chunk++) {
    EXPECT_EQ(run->history.chunks[chunk].bytes != nullptr, chunk >= 2) << "chunk " << chunk;
    EXPECT_EQ(history_holds(run, at(chunk, 0)), chunk >= 2) << "chunk " << chunk;
    EXPECT_EQ(history_holds(run, at(chunk, CHUNK_MASK)), chunk >= 2) << "chunk " << chunk;
  }
  EXPECT_EQ(history_byte(run, 2 * CHUNK_SIZE), pattern(2 * CHUNK_SIZE));
  for (uint32_t position = 2 * CHUNK_SIZE; position < run->history.length; position++) {
    ASSERT_EQ(history_byte(run, position), pattern(position)) << "position " << position;
  }
  // Two blocks, taken in turn: the given-back one is the next chunk's.
  EXPECT_EQ(history_held_bytes(run), HELD_CHUNKS * CHUNK_SIZE + run->history.table_size * sizeof(HistoryChunk));
  for (int32_t chunk = 0; chunk < 4; chunk++) EXPECT_TRUE(queue_is(run->history.chunks[chunk].refs, {chunk}));
  EXPECT_EQ(run->history.oldest_chunk, 0);
}

TEST_F(HistoryTest, ReferencesGoToTheQueueOfTheirChunk) {
  start_chunks(2);
  history_add_ref(run, at(0, 0), 1);
  RefIndex two = history_add_ref(run, at(0, 5), 2);
  history_add_ref(run, at(0, CHUNK_MASK), 3);
  history_add_ref(run, at(1, 0), 4);
  EXPECT_TRUE(queue_is(run->history.chunks[0].refs, {1, 2, 3}));
  EXPECT_TRUE(queue_is(run->history.chunks[1].refs, {4}));

  // A move to a newer occurrence: out under any position of the old chunk,
  // in at the tail of the new one.
  history_move_ref(run, at(0, 9), at(1, 1), two);
  EXPECT_TRUE(queue_is(run->history.chunks[0].refs, {1, 3}));
  EXPECT_TRUE(queue_is(run->history.chunks[1].refs, {4, 2}));

  // Only the first in line of its chunk can be held aside.
  EXPECT_EQ(history_stash_ref(run, at(0, 3), 3), 0);
  EXPECT_EQ(history_stash_ref(run, at(0, 3), 1), 1);
  EXPECT_TRUE(queue_is(run->history.chunks[0].refs, {3}));
  EXPECT_EQ(run->history.chunks[0].refs.stash, 1);
  EXPECT_EQ(run->history.chunks[1].refs.stash, REF_NONE);
  RefIndex back = history_restore_ref(run, at(0, 7));
  EXPECT_NE(back, NO_REF);
  EXPECT_EQ(ref_node(run, back)->value, 1);
  EXPECT_TRUE(queue_is(run->history.chunks[0].refs, {1, 3}));
}

// A moved start keeps its reference node, within its chunk and to another.
TEST_F(HistoryTest, MovedStartKeepsItsNode) {
  start_chunks(2);
  RefIndex one = history_add_ref(run, at(0, 0), 1);
  history_add_ref(run, at(0, 5), 2);
  history_move_ref(run, at(0, 0), at(0, 9), one);
  EXPECT_TRUE(queue_is(run->history.chunks[0].refs, {2, 1}));
  EXPECT_EQ(run->history.chunks[0].refs.tail, one);
  history_move_ref(run, at(0, 9), at(1, 3), one);
  EXPECT_TRUE(queue_is(run->history.chunks[0].refs, {2}));
  EXPECT_TRUE(queue_is(run->history.chunks[1].refs, {1}));
  EXPECT_EQ(run->history.chunks[1].refs.tail, one);
}

TEST_F(HistoryTest, OldestRefPassesEmptyChunks) {
  append_up_to(2 * CHUNK_SIZE + 5);
  history_add_ref(run, at(2, 0), 11);
  history_add_ref(run, at(2, 3), 12);
  EXPECT_EQ(history_oldest_ref(run), 11);
  EXPECT_EQ(run->history.oldest_chunk, 2);
  EXPECT_EQ(history_oldest_ref(run), 12);
  EXPECT_EQ(run->history.oldest_chunk, 2);
}

TEST_F(HistoryTest, OldestRefTakesChunksInOrderAndHeadsFirst) {
  start_chunks(4);
  const std::vector<std::pair<uint32_t, int32_t>> refs = {{0, 1}, {0, 2}, {2, 3}, {3, 4}, {3, 5}};
  for (auto [chunk, value] : refs) history_add_ref(run, at(chunk, 0), value);
  // A chunk whose queue has just run dry is passed only when the next
  // call finds it empty.
  struct Expected {
    int32_t value;
    uint16_t oldest_chunk;
  };
  const std::vector<Expected> sequence = {{1, 0}, {2, 0}, {3, 2}, {4, 3}, {5, 3}};
  for (Expected e : sequence) {
    EXPECT_EQ(history_oldest_ref(run), e.value);
    EXPECT_EQ(run->history.oldest_chunk, e.oldest_chunk);
  }
}

TEST_F(HistoryTest, OldestRefStopsAtTheNewestChunkAndFallsBackToTheLowest) {
  start_chunks(3);
  history_add_ref(run, at(1, 0), 5);
  EXPECT_EQ(history_oldest_ref(run), 5);
  EXPECT_EQ(run->history.oldest_chunk, 1);

  // Only chunks already passed hold references: the newest chunk stays the
  // oldest, and the first in line of the lowest chunk is taken.
  history_add_ref(run, at(0, 1), 20);
  history_add_ref(run, at(0, 2), 21);
  EXPECT_EQ(history_oldest_ref(run), 20);
  EXPECT_EQ(run->history.oldest_chunk, 2);
  EXPECT_TRUE(queue_is(run->history.chunks[0].refs, {21}));

  // The oldest chunk's own queue still comes first; below it, lower
  // chunks before higher ones.
  history_add_ref(run, at(1, 0), 30);
  history_add_ref(run, at(2, 0), 40);
  EXPECT_EQ(history_oldest_ref(run), 40);
  EXPECT_EQ(history_oldest_ref(run), 21);
  EXPECT_EQ(history_oldest_ref(run), 30);
  EXPECT_EQ(run->history.oldest_chunk, 2);
  EXPECT_TRUE(queue_is(run->history.chunks[0].refs, {}));
  EXPECT_TRUE(queue_is(run->history.chunks[1].refs, {}));

  // A new chunk lets the oldest move on again.
  start_chunks(4);
  history_add_ref(run, at(0, 0), 22);
  history_add_ref(run, at(3, 0), 50);
  EXPECT_EQ(history_oldest_ref(run), 50);
  EXPECT_EQ(run->history.oldest_chunk, 3);
  EXPECT_EQ(history_oldest_ref(run), 22);
  EXPECT_EQ(run->history.oldest_chunk, 3);
}

TEST_F(HistoryTest, ReferenceRestoredIntoAPassedChunkWaitsForTheFallback) {
  start_chunks(3);
  history_add_ref(run, at(0, 0), 1);
  history_add_ref(run, at(2, 0), 2);
  history_add_ref(run, at(2, 1), 3);
  // Held aside while eviction passes its chunk, then put back behind it.
  ASSERT_EQ(history_stash_ref(run, at(0, 0), 1), 1);
  EXPECT_EQ(history_oldest_ref(run), 2);
  EXPECT_EQ(run->history.oldest_chunk, 2);
  RefIndex restored = history_restore_ref(run, at(0, 0));
  EXPECT_EQ(ref_node(run, restored)->value, 1);
  EXPECT_TRUE(queue_is(run->history.chunks[0].refs, {1}));
  EXPECT_EQ(history_oldest_ref(run), 3);
  EXPECT_EQ(history_oldest_ref(run), 1);
  EXPECT_EQ(run->history.oldest_chunk, 2);
}

// Appending past the last chunk is a fault of the caller, which the coding
// step never commits: it begins a fresh model first. Where asserts are on,
// such an append stops the program before anything is touched.
void expect_append_fails_at_the_limit() {
  const uint32_t limit = MAX_CHUNKS << CHUNK_BITS;
  ASSERT_EQ(run->history.length, limit);
  ASSERT_EQ(run->history.length, HISTORY_CAPACITY);
  ASSERT_EQ(run->history.chunk_count, MAX_CHUNKS);
  ASSERT_EQ(history_byte(run, limit - 1), pattern(limit - 1));

#ifndef NDEBUG
  EXPECT_DEATH(history_append(run, 0x5A), "HISTORY_CAPACITY");
#endif
  EXPECT_EQ(run->history.length, limit);
  EXPECT_EQ(run->history.chunk_count, MAX_CHUNKS);
  EXPECT_EQ(history_byte(run, limit - 1), pattern(limit - 1));
}

// Any chunk size: the table is set up as if every chunk but the last had
// been started and all but the newest started had given their bytes
// back, then the last one is filled through real appends.
TEST_F(HistoryTest, AppendBeyondTheLastChunkFails) {
  history_reset(run);  // the chunks the run kept from its last model
  run->history.chunks = static_cast<HistoryChunk*>(calloc(MAX_CHUNKS - 1, sizeof(HistoryChunk)));
  ASSERT_NE(run->history.chunks, nullptr);
  // The newest chunks started hold their blocks.
  for (uint32_t chunk = MAX_CHUNKS - 1 - HELD_CHUNKS; chunk < MAX_CHUNKS - 1; chunk++) {
    run->history.chunks[chunk].bytes = static_cast<uint8_t*>(memory_alloc(run, MEMORY_HISTORY_BYTES, CHUNK_SIZE));
    ASSERT_NE(run->history.chunks[chunk].bytes, nullptr);
  }
  run->history.chunk_count = MAX_CHUNKS - 1;
  run->history.length = (MAX_CHUNKS - 1) << CHUNK_BITS;
  const uint32_t limit = MAX_CHUNKS << CHUNK_BITS;
  EXPECT_EQ(history_append(run, pattern(run->history.length)), limit - CHUNK_SIZE);
  EXPECT_EQ(run->history.chunk_count, MAX_CHUNKS);
  append_up_to(limit);
  for (uint32_t position = limit - CHUNK_SIZE; position < limit; position++) {
    ASSERT_EQ(history_byte(run, position), pattern(position)) << "position " << position;
  }
  expect_append_fails_at_the_limit();

  // The last chunk still takes references, and the oldest chunk number
  // reaches it without wrapping.
  history_add_ref(run, limit - 1, 123);
  EXPECT_EQ(history_oldest_ref(run), 123);
  EXPECT_EQ(run->history.oldest_chunk, MAX_CHUNKS - 1);
}

// With small chunks the whole history fits in a few megabytes, so it is
// filled byte by byte from empty.
TEST_F(HistoryTest, FullHistoryFromEmptyStopsAtTheLimit) {
  if (CHUNK_BITS > 8) GTEST_SKIP() << "needs a build with chunks of at most 256 bytes";
  const uint32_t limit = MAX_CHUNKS << CHUNK_BITS;
  history_append(run, pattern(0));
  history_add_ref(run, 0, 7);  // a start in the first chunk keeps its place in line, not its bytes
  append_up_to(limit);
  EXPECT_EQ(run->history.chunks[0].bytes, nullptr);
  EXPECT_FALSE(history_holds(run, 0));
  EXPECT_TRUE(history_holds(run, limit - HELD_CHUNKS * CHUNK_SIZE));
  EXPECT_FALSE(history_holds(run, limit - HELD_CHUNKS * CHUNK_SIZE - 1));
  EXPECT_LE(history_held_bytes(run), HISTORY_HELD_BOUND);
  for (uint32_t position = limit - CHUNK_SIZE; position < limit; position++) {
    ASSERT_EQ(history_byte(run, position), pattern(position)) << "position " << position;
  }
  expect_append_fails_at_the_limit();

  history_add_ref(run, limit - 1, 123);
  EXPECT_EQ(history_oldest_ref(run), 7);
  EXPECT_EQ(history_oldest_ref(run), 123);
  EXPECT_EQ(run->history.oldest_chunk, MAX_CHUNKS - 1);
}

// A context whose chunk has given its bytes back finds its suffix through
// its node's path, both ways a lookup goes: the last byte after a remembered
// parent's suffix, or the whole string from the root. The string is put into
// the trie straight from its bytes, as the chunks that held it are gone.
struct SpelledCase {
  const char* name;
  uint16_t order;
  bool parent_hint;  // the suffix of the string without its last byte is remembered
};

class SpelledSuffix : public ModelTest, public ::testing::WithParamInterface<SpelledCase> {};

TEST_P(SpelledSuffix, IsTheStringWithoutItsFirstByte) {
  const SpelledCase c = GetParam();
  std::string bytes(c.order, '\0');
  uint32_t state = 99u + c.order;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = char((state >> 16) % 200);
  }
  put(bytes);
  const auto* text = reinterpret_cast<const uint8_t*>(bytes.data());
  ContextRecord* context = context_bind(run, trie_find_or_insert_bytes(run, TRIE_ROOT, text, c.order), nullptr, 0, c.order);
  ContextIndex index = context_index_of(run, context);
  if (c.parent_hint) {
    ContextRecord* below =
        c.order == 2 ? root : context_bind(run, trie_find_or_insert_bytes(run, TRIE_ROOT, text + 1, c.order - 2u), nullptr, 1, uint16_t(c.order - 2));
    run->suffix_parents[index] = SuffixParent{context_index_of(run, below), below->generation};
  }
  // Bytes no context starts at push the string's chunks out.
  while (history_holds(run, 0)) history_append(run, 0xF0);
  ASSERT_EQ(run->history.chunks[0].bytes, nullptr);

  ContextRecord* suffix = context_suffix_lookup(run, context);
  EXPECT_EQ(suffix->order, c.order - 1);
  if (c.order >= 2) {
    EXPECT_EQ(suffix->start, 1u);  // the root's is 0
  }
  EXPECT_EQ(node_string(suffix->node), bytes.substr(1));
  EXPECT_EQ(lookup(bytes.substr(1)), suffix);
  EXPECT_EQ(context_cached_suffix(run, context), suffix);
  EXPECT_MODEL_SOUND();
}

INSTANTIATE_TEST_SUITE_P(Cases, SpelledSuffix,
                         ::testing::Values(SpelledCase{"order_1_to_the_root", 1, false}, SpelledCase{"order_2", 2, false},
                                           SpelledCase{"order_2_after_the_root", 2, true},
                                           SpelledCase{"order_40", 40, false}, SpelledCase{"order_40_hinted", 40, true},
                                           SpelledCase{"longest", MAX_ORDER, false},
                                           SpelledCase{"longest_hinted", MAX_ORDER, true}),
                         [](const ::testing::TestParamInfo<SpelledCase>& info) { return std::string(info.param.name); });

// After a long run only the HELD_CHUNKS newest chunks keep their bytes,
// wherever the contexts start, and the history holds no more than its bound.
TEST(HistoryChunks, AfterALongRunOnlyTheNewestChunksKeepTheirBytes) {
  // Random bytes fill the table fastest, so that contexts leave old chunks.
  CodecResult packed = harness_compress(make_random(1 << 19, 6));
  ASSERT_TRUE(packed.ok) << packed.message;
  // The model as the run left it.
  const uint32_t newest = uint32_t(run->history.chunk_count) - 1;
  std::set<uint32_t> held;
  for (uint32_t chunk = newest + 1 - HELD_CHUNKS; chunk <= newest; chunk++) held.insert(chunk);
  std::set<uint32_t> live;
  for (uint32_t chunk = 0; chunk <= newest; chunk++) {
    if (run->history.chunks[chunk].bytes != nullptr) live.insert(chunk);
  }
  EXPECT_EQ(live, held);
  EXPECT_LE(history_held_bytes(run), HISTORY_HELD_BOUND);
  run_clear_model(run);
}

// Inputs that make few new contexts leave one or a few in every stretch of
// the input: a few unique bytes, then runs or repeats. The old chunks these
// contexts start in keep no bytes, both ways; the blocks and the table stay
// as the bound counts them. (A table of 64 records evicts from the oldest
// chunks first, so only a few old chunks keep a start at the end.)
struct PinningCase {
  const char* name;
  uint32_t period;  // bytes from one group of unique bytes to the next
  uint32_t unique;  // unique bytes at the start of each period
  bool repeat;      // the rest of the period is the same text every time, else zeros
  // Whether contexts that start before the chunks held outlive the run: the
  // text of a repeat needs more than 64 records, and its contexts push the
  // others out.
  bool old_starts_stay;
};

// The chunks whose queue still holds a context: each would have kept its
// whole block before.
size_t chunks_with_starts() {
  size_t count = 0;
  for (uint32_t chunk = 0; chunk + HELD_CHUNKS < run->history.chunk_count; chunk++) count += run->history.chunks[chunk].refs.head != NO_REF;
  return count;
}

class HistoryBound : public ::testing::TestWithParam<PinningCase> {};

TEST_P(HistoryBound, ChunkPinningInputHoldsNoMoreThanTheBoundBothWays) {
  if (CHUNK_BITS > 8) GTEST_SKIP() << "needs a build with chunks of at most 256 bytes";
  const PinningCase c = GetParam();
  const Bytes input = make_pinning(4096 * size_t(c.period), 2027, c.period, c.unique, c.repeat);
  // What the history of one model of this input may hold: its blocks, the
  // spelling room and a table entry per chunk.
  const uint64_t model_bound = uint64_t(HELD_CHUNKS) * CHUNK_SIZE + MAX_ORDER +
                               ((input.size() + CHUNK_SIZE - 1) >> CHUNK_BITS) * sizeof(HistoryChunk);
  ASSERT_LE(model_bound, HISTORY_HELD_BOUND);
  history_reset(run);  // what earlier models of the tests' run left

  CodecResult packed = harness_compress(input);
  ASSERT_TRUE(packed.ok) << packed.message;
  if (c.old_starts_stay) {
    EXPECT_GT(chunks_with_starts(), 0u) << "no context starts before the chunks held";
  }
  const size_t compressing = history_held_bytes(run);
  EXPECT_LE(compressing, model_bound);
  for (uint32_t chunk = 0; chunk + HELD_CHUNKS < run->history.chunk_count; chunk++) {
    ASSERT_EQ(run->history.chunks[chunk].bytes, nullptr) << "chunk " << chunk;
  }

  CodecResult restored = harness_expand(packed.output);
  ASSERT_TRUE(restored.ok) << restored.message;
  EXPECT_TRUE(restored.output == input);
  EXPECT_EQ(history_held_bytes(run), compressing);
  if (c.old_starts_stay) {
    EXPECT_GT(chunks_with_starts(), 0u);
  }
  for (uint32_t chunk = 0; chunk + HELD_CHUNKS < run->history.chunk_count; chunk++) {
    ASSERT_EQ(run->history.chunks[chunk].bytes, nullptr) << "chunk " << chunk;
  }
  run_clear_model(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryBound,
                         ::testing::Values(PinningCase{"one_chunk_zeros", CHUNK_SIZE, 4, false, true},
                                           PinningCase{"one_chunk_repeats", CHUNK_SIZE, 4, true, false},
                                           PinningCase{"odd_period_zeros", 3 * CHUNK_SIZE / 2 + 7, 24, false, true},
                                           PinningCase{"short_period_repeats", CHUNK_SIZE / 4 + 3, 2, true, false}),
                         [](const ::testing::TestParamInfo<PinningCase>& info) { return std::string(info.param.name); });

}  // namespace
