// The context trie: which nodes an insertion makes, what a removal takes
// away, how the edge table keeps every child findable as it shifts, grows
// and wraps, and how the root, suffix and child operations create, find and
// link contexts.
#include <string>
#include <vector>

#include "tests/support/model_fixture.h"

using ContextTree = ModelTest;

TEST_F(ContextTree, RootContextIsRecordZeroAtTheTrieRoot) {
  EXPECT_EQ(root, context_at(run, 0));
  EXPECT_EQ(run->contexts.records_used, 1);
  EXPECT_EQ(root->node, TRIE_ROOT);
  EXPECT_EQ(trie_node(run, TRIE_ROOT)->context, 0);
  EXPECT_EQ(trie_node(run, TRIE_ROOT)->parent, NO_NODE);
  EXPECT_EQ(trie_node(run, TRIE_ROOT)->children, 0);
  EXPECT_EQ(root->start, 0u);
  EXPECT_EQ(context_cached_suffix(run, root), nullptr);
  EXPECT_EQ(root->order, 0);
  EXPECT_EQ(root->count_slot, NO_SLOT);
  EXPECT_EQ(run->history.chunk_count, 0);
  EXPECT_EQ(trie_edge_count(run), 0u);

  EXPECT_EQ(context_root(run), root);
  EXPECT_EQ(trie_node(run, TRIE_ROOT)->context, 0);
  EXPECT_EQ(run->contexts.records_used, 1);
  EXPECT_EQ(count_trie_nodes(), 1u);
  EXPECT_EQ(trie_shape(), "^*");
  EXPECT_MODEL_SOUND();
}

// The first byte, as the coding step handles it: the root is touched, learns
// the byte (one symbol) and is still extended.
TEST_F(ContextTree, FirstChildHangsUnderTheRoot) {
  touched_add(run, root);
  HistoryPos pos = history_append(run, 0x61);
  stats_update(run, 0x61, pos);
  ASSERT_EQ(pos, 0u);
  ASSERT_EQ(root->last_symbol, 0);

  ContextRecord* child = context_child(run, root, pos);

  NodeIndex node = trie_child(run, TRIE_ROOT, 0x61);
  ASSERT_NE(node, NO_NODE);
  EXPECT_EQ(trie_node(run, node)->parent, TRIE_ROOT);
  EXPECT_EQ(trie_node(run, node)->byte, 0x61);
  EXPECT_EQ(trie_node(run, node)->children, 0);
  EXPECT_EQ(trie_node(run, node)->context, 1);
  EXPECT_EQ(trie_child_context(run, TRIE_ROOT, 0x61), 1);
  EXPECT_EQ(trie_child(run, TRIE_ROOT, 0x62), NO_NODE);
  EXPECT_EQ(trie_child_context(run, TRIE_ROOT, 0x62), NO_CONTEXT);
  EXPECT_EQ(trie_node(run, TRIE_ROOT)->children, 1);
  EXPECT_EQ(trie_edge_count(run), 1u);

  EXPECT_EQ(child, context_at(run, 1));
  EXPECT_EQ(child->order, 1);
  EXPECT_EQ(child->node, node);
  EXPECT_EQ(child->start, 0u);
  EXPECT_EQ(child->count_slot, NO_SLOT);
  EXPECT_EQ(dependents_of(child), std::vector<ContextIndex>{});
  EXPECT_EQ(chunk_queue(0), std::vector<int32_t>{1});
  EXPECT_EQ(child->ref, run->history.chunks[0].refs.head);
  EXPECT_EQ(root->start, 0u);  // the root keeps its position
  EXPECT_EQ(trie_shape(), "^* a*");
  EXPECT_MODEL_SOUND();
}

namespace {

// Binds a node to a made-up context as far as the trie can tell: the node
// and its edge's copy, as binding sets them. Tests of the trie alone use it
// where a record would drag in the rest of the model.
void bind_by_hand(NodeIndex node, ContextIndex value) {
  trie_node(run, node)->context = value;
  int64_t slot = edge_slot_of(node);
  ASSERT_GE(slot, 0);
  const_cast<TrieEdge*>(trie_edge_at(run, uint32_t(slot)))->context = value;
}

// Lets trie_remove take a node that a lookup left pending: its context is
// about to go anyway.
void remove_by_hand(NodeIndex node) {
  trie_node(run, node)->context = 1000;
  trie_remove(run, node);
}

}  // namespace

// Raw trie operations on strings put into the history, bound by hand.
struct TrieCase {
  const char* name;
  std::vector<std::string> inserted;  // in this order; a trailing '?' leaves the node pending
  const char* removed;                // taken out afterwards, or null
  const char* shape;                  // of the whole trie at the end
};
// Parameterised tests are named by their case, not by a dump of its bytes.
inline void PrintTo(const TrieCase& c, std::ostream* os) { *os << c.name; }

class TrieShape : public ModelTest, public ::testing::WithParamInterface<TrieCase> {};

TEST_P(TrieShape, MakesTheMissingNodesAndPrunesWhatLeadsNowhere) {
  const TrieCase& c = GetParam();
  std::vector<std::pair<std::string, NodeIndex>> made;
  ContextIndex next_value = 100;
  for (std::string text : c.inserted) {
    bool pending = !text.empty() && text.back() == '?';
    if (pending) text.pop_back();
    HistoryPos start = put(text);
    NodeIndex existing = find_node(text);
    NodeIndex node = trie_find_or_insert(run, TRIE_ROOT, start, uint32_t(text.size()));
    if (existing != NO_NODE) {
      EXPECT_EQ(node, existing) << text << ": an existing node is made again";
    }
    ASSERT_EQ(trie_node(run, node)->context, TRIE_PENDING) << text;
    ASSERT_EQ(find_node(text), node) << text;
    if (!pending) bind_by_hand(node, next_value++);
    made.push_back({text, node});
  }
  if (c.removed != nullptr) {
    NodeIndex node = find_node(c.removed);
    ASSERT_NE(node, NO_NODE);
    ASSERT_GE(trie_node(run, node)->context, 0);
    NodeIndex parent = trie_node(run, node)->parent;
    uint8_t byte = trie_node(run, node)->byte;
    trie_remove(run, node);
    EXPECT_EQ(lookup(c.removed), nullptr);
    EXPECT_EQ(trie_child_context(run, parent, byte), NO_CONTEXT);
  }
  EXPECT_EQ(trie_shape(), c.shape);
  // Nodes that stay keep their index: a later insertion walks them instead
  // of making them anew.
  for (const auto& [text, node] : made) {
    if (c.removed == nullptr || text != c.removed) {
      EXPECT_EQ(find_node(text), node) << text;
    }
  }
  std::vector<std::string> faults = trie_faults(false);
  EXPECT_TRUE(faults.empty()) << faults_text(faults);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrieShape,
    ::testing::Values(
        // Insertion makes every missing node of the path, and only those.
        TrieCase{"PrefixMissing", {"abc"}, nullptr, "^* a ab abc*"},
        TrieCase{"PrefixExists", {"a", "abc"}, nullptr, "^* a* ab abc*"},
        TrieCase{"SharesTheCommonPrefix", {"abc", "abd", "ax"}, nullptr, "^* a ab abc* abd* ax*"},
        // A string whose node exists unbound takes that node.
        TrieCase{"NodeExistsUnbound", {"abc", "ab"}, nullptr, "^* a ab* abc*"},
        // The chain below goes, up to a node that is bound...
        TrieCase{"PrunesUpToABoundNode", {"ab", "abxyz"}, "abxyz", "^* a ab*"},
        // ...or has another child...
        TrieCase{"PrunesUpToANodeWithAnotherChild", {"ab", "acxy"}, "acxy", "^* a ab*"},
        TrieCase{"PrunesUpToANodeWithASmallerChild", {"ac", "abxy"}, "abxy", "^* a ac*"},
        // ...or is pending: a lookup is about to bind it.
        TrieCase{"StopsAtAPendingNode", {"ab?", "abcd"}, "abcd", "^* a ab?"},
        // ...or is the root.
        TrieCase{"PrunesDownToTheRoot", {"xyz", "a"}, "xyz", "^* a*"},
        // A node with children only loses its context.
        TrieCase{"NodeWithChildrenStaysUnbound", {"ab", "abc", "abd"}, "ab", "^* a ab abc* abd*"},
        TrieCase{"NodeWithOneChildStaysUnbound", {"a", "ab"}, "a", "^* a ab*"}),
    [](const ::testing::TestParamInfo<TrieCase>& info) { return std::string(info.param.name); });

// The eviction that binding a pending node may cause takes a context below
// that node: the path to the node must outlive it. Here "ab" is unbound
// with the single child "abc", the next victim, when the suffix lookup of
// "xab" finds "ab" and binds it.
TEST_F(ContextTree, EvictionWhileBindingSparesThePendingPath) {
  put("xab");
  ContextRecord* xab = grow_context(0, 3);
  HistoryPos abc_at = put("abc");
  ContextRecord* abc = context_bind(run, trie_find_or_insert(run, TRIE_ROOT, abc_at, 3), nullptr, abc_at, 3);
  ASSERT_EQ(trie_shape(), "^* a ab abc* x* xa* xab*");
  ContextIndex abc_index = context_index_of(run, abc);
  make_next_victim(abc);

  ContextRecord* ab;
  {
    FullTable full;
    ab = context_suffix(run, xab);
  }
  EXPECT_EQ(context_index_of(run, ab), abc_index);
  EXPECT_EQ(string_of(ab), "ab");
  EXPECT_EQ(lookup("ab"), ab);
  EXPECT_EQ(ab->node, find_node("ab"));
  EXPECT_EQ(find_node("abc"), NO_NODE);
  EXPECT_EQ(trie_shape(), "^* a ab* x* xa* xab*");
  EXPECT_MODEL_SOUND();
}

// Edge table layouts built from chosen home slots. The edges run from
// pending first-level nodes (so that removing one never prunes its parent)
// to fresh children, and their keys are picked by home, so that collisions
// happen where the case wants them.
struct EdgeCase {
  const char* name;
  bool at_end;             // the layout starts two slots before the table's end and wraps
  std::vector<int> homes;  // of the edges A, B, ... inserted in this order, from the layout's first slot
  int removed;             // which edge is removed
  const char* before;      // the layout's slots from the first on: an edge's letter, '.' when free
  const char* after;
};
inline void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class EdgeTable : public ModelTest, public ::testing::WithParamInterface<EdgeCase> {
 protected:
  struct Key {
    NodeIndex parent;
    uint8_t byte;
    NodeIndex child;
  };

  // Makes first-level nodes whose own edges stay out of the slots the
  // layout needs (first - 1 up to first + span), until there are `wanted`.
  void make_parents(int wanted, bool at_end, uint32_t span) {
    HistoryPos pos = put(std::string(1, char(0)));
    NodeIndex first_parent = trie_find_or_insert(run, TRIE_ROOT, pos, 1);  // the table exists from here on
    capacity = trie_edge_capacity(run);
    ASSERT_GT(capacity, 0u);
    first = at_end ? capacity - 2 : capacity / 2;
    auto in_layout = [&](uint32_t slot) { return ((slot - (first - 1)) & (capacity - 1)) <= span + 1; };
    if (in_layout(uint32_t(edge_slot_of(first_parent))))
      remove_by_hand(first_parent);
    else
      parents.push_back(first_parent);
    for (int byte = 1; byte < 256 && int(parents.size()) < wanted; byte++) {
      if (in_layout(trie_edge_home(run, TRIE_ROOT, uint8_t(byte)))) continue;
      pos = put(std::string(1, char(byte)));
      parents.push_back(trie_find_or_insert(run, TRIE_ROOT, pos, 1));
    }
    ASSERT_EQ(int(parents.size()), wanted);
    for (uint32_t slot = first - 1, n = 0; n <= span + 1; slot = (slot + 1) & (capacity - 1), n++)
      ASSERT_EQ(trie_edge_at(run, slot)->parent, NO_NODE) << slot;
  }

  // Inserts a new edge from one of the parents whose home is the slot.
  Key insert_with_home(uint32_t home) {
    for (NodeIndex parent : parents) {
      for (int byte = 0; byte < 256; byte++) {
        if (trie_edge_home(run, parent, uint8_t(byte)) != home || trie_child(run, parent, uint8_t(byte)) != NO_NODE) continue;
        HistoryPos pos = put(std::string(1, char(byte)));
        NodeIndex child = trie_find_or_insert(run, parent, pos, 1);
        return Key{parent, uint8_t(byte), child};
      }
    }
    ADD_FAILURE() << "no key has home " << home;
    return Key{NO_NODE, 0, NO_NODE};
  }

  std::string layout(const std::vector<Key>& keys, size_t length) const {
    std::string text;
    for (uint32_t slot = first, n = 0; n < length; slot = (slot + 1) & (capacity - 1), n++) {
      const TrieEdge* edge = trie_edge_at(run, slot);
      char letter = edge->parent == NO_NODE ? '.' : '?';
      for (size_t k = 0; k < keys.size(); k++) {
        if (edge->parent == keys[k].parent && edge->byte == keys[k].byte) letter = char('A' + k);
      }
      text.push_back(letter);
    }
    return text;
  }

  uint32_t capacity = 0;
  uint32_t first = 0;
  std::vector<NodeIndex> parents;
};

TEST_P(EdgeTable, RemovalShiftsBackWhatWouldBeCutOff) {
  const EdgeCase& c = GetParam();
  const std::string before = c.before;
  make_parents(64, c.at_end, uint32_t(before.size()));
  std::vector<Key> keys;
  for (int home : c.homes) keys.push_back(insert_with_home((first + uint32_t(home)) & (capacity - 1)));
  ASSERT_EQ(layout(keys, before.size()), before);
  ASSERT_EQ(trie_edge_capacity(run), capacity);

  const Key& gone = keys[size_t(c.removed)];
  uint32_t count = trie_edge_count(run);
  remove_by_hand(gone.child);
  EXPECT_EQ(layout(keys, before.size()), c.after);
  EXPECT_EQ(trie_edge_count(run), count - 1);
  EXPECT_EQ(trie_child(run, gone.parent, gone.byte), NO_NODE);
  for (size_t k = 0; k < keys.size(); k++) {
    if (int(k) != c.removed) {
      EXPECT_EQ(trie_child(run, keys[k].parent, keys[k].byte), keys[k].child) << char('A' + k) << " is lost";
    }
  }
  std::vector<std::string> faults = trie_faults(false);
  EXPECT_TRUE(faults.empty()) << faults_text(faults);
}

// Binding is handed the entry where the lookup found the edge, and the
// eviction in between may have shifted the edge out of it: the entry may
// then hold another edge, or be free with the old child still in it. Each
// survivor is bound through the entry it had before the removal.
TEST_P(EdgeTable, BindingThroughAnEntryFromBeforeARemovalFindsTheEdge) {
  const EdgeCase& c = GetParam();
  make_parents(64, c.at_end, uint32_t(std::string(c.before).size()));
  std::vector<Key> keys;
  for (int home : c.homes) keys.push_back(insert_with_home((first + uint32_t(home)) & (capacity - 1)));
  std::vector<TrieEdge*> entries;
  for (const Key& key : keys) entries.push_back(const_cast<TrieEdge*>(trie_edge_at(run, uint32_t(edge_slot_of(key.child)))));

  remove_by_hand(keys[size_t(c.removed)].child);
  for (size_t k = 0; k < keys.size(); k++) {
    if (int(k) != c.removed) trie_bind(run, keys[k].child, entries[k], ContextIndex(200 + k));
  }
  for (size_t k = 0; k < keys.size(); k++) {
    if (int(k) == c.removed) continue;
    EXPECT_EQ(trie_child_context(run, keys[k].parent, keys[k].byte), ContextIndex(200 + k)) << char('A' + k);
    EXPECT_EQ(trie_node(run, keys[k].child)->context, ContextIndex(200 + k)) << char('A' + k);
  }
  std::vector<std::string> faults = trie_faults(false);
  EXPECT_TRUE(faults.empty()) << faults_text(faults);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeTable,
    ::testing::Values(
        EdgeCase{"SameHomeMovesIntoTheGap", false, {0, 0}, 0, "AB.", "B.."},
        EdgeCase{"EntryAtItsHomeStays", false, {0, 1}, 0, "AB.", ".B."},
        // C may not stay past the gap; B, at its home, may not move before it.
        EdgeCase{"OtherHomeInBetweenIsSkipped", false, {0, 1, 0}, 0, "ABC.", "CB.."},
        EdgeCase{"ShiftRunsOnToTheFreeEntry", false, {0, 0, 1}, 0, "ABC.", "BC.."},
        EdgeCase{"GapInsideTheRun", false, {0, 0, 0}, 1, "ABC.", "AC.."},
        EdgeCase{"LastOfTheRun", false, {0, 0}, 1, "AB.", "A.."},
        // Runs that wrap from the last slot to the first.
        EdgeCase{"ShiftAcrossTheEnd", true, {0, 0, 0}, 0, "ABC.", "BC.."},
        EdgeCase{"HomeAfterTheEndStays", true, {0, 1, 2, 0}, 0, "ABCD.", "DBC.."},
        EdgeCase{"WrappedEntryMovesBackOverTheEnd", true, {1, 1, 1}, 1, ".ABC.", ".AC.."}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// Growing rehashes every edge into the larger table: each stays findable
// with its context, the one in the last slot too, and the table never runs
// out of free entries (a probe for a missing edge ends at one).
TEST_F(EdgeTable, GrowthKeepsEveryEdgeFindable) {
  make_parents(8, true, 0);
  std::vector<Key> keys{insert_with_home(capacity - 1)};
  ASSERT_NE(trie_edge_at(run, capacity - 1)->parent, NO_NODE);
  bool grown = false;
  for (size_t p = 0; p < parents.size() && !grown; p++) {
    for (int byte = 0; byte < 256 && !grown; byte++) {
      if (trie_child(run, parents[p], uint8_t(byte)) != NO_NODE) continue;
      HistoryPos pos = put(std::string(1, char(byte)));
      NodeIndex child = trie_find_or_insert(run, parents[p], pos, 1);
      keys.push_back(Key{parents[p], uint8_t(byte), child});
      if (keys.size() % 3 == 0) bind_by_hand(child, ContextIndex(keys.size()));
      ASSERT_LT(trie_edge_count(run), trie_edge_capacity(run)) << "the table filled up without growing";
      grown = trie_edge_capacity(run) != capacity;
    }
  }
  ASSERT_TRUE(grown);
  EXPECT_EQ(trie_edge_capacity(run), 2 * capacity);
  for (size_t k = 0; k < keys.size(); k++) {
    EXPECT_EQ(trie_child(run, keys[k].parent, keys[k].byte), keys[k].child) << k;
    EXPECT_EQ(trie_child_context(run, keys[k].parent, keys[k].byte), (k + 1) % 3 == 0 ? ContextIndex(k + 1) : NO_CONTEXT)
        << k;
  }
  for (NodeIndex parent : parents) EXPECT_NE(trie_child(run, TRIE_ROOT, trie_node(run, parent)->byte), NO_NODE);
  std::vector<std::string> faults = trie_faults(false);
  EXPECT_TRUE(faults.empty()) << faults_text(faults);
}

// Suffix links: looked up (and created) once, then cached; each lookup
// registers the context with its suffix exactly once.
TEST_F(ContextTree, SuffixIsCreatedOnceThenCachedAndShared) {
  put("ab");
  ContextRecord* ab = grow_context(0, 2);
  ASSERT_EQ(string_of(ab), "ab");
  ASSERT_EQ(lookup("b"), nullptr);
  int32_t used = run->contexts.records_used;

  ContextRecord* b = context_suffix(run, ab);
  EXPECT_EQ(run->contexts.records_used, used + 1);
  EXPECT_EQ(lookup("b"), b);
  EXPECT_EQ(b->order, 1);
  EXPECT_EQ(b->start, 1u);
  EXPECT_EQ(b->count_slot, NO_SLOT);
  EXPECT_EQ(context_cached_suffix(run, ab), b);
  EXPECT_EQ(dependents_of(b), std::vector<ContextIndex>{context_index_of(run, ab)});
  EXPECT_EQ(chunk_queue(0).back(), context_index_of(run, b));
  EXPECT_EQ(b->ref, run->history.chunks[0].refs.tail);

  std::vector<int32_t> queue = chunk_queue(0);
  size_t nodes = count_trie_nodes();
  EXPECT_EQ(context_suffix(run, ab), b);
  EXPECT_EQ(run->contexts.records_used, used + 1);
  EXPECT_EQ(dependents_of(b), std::vector<ContextIndex>{context_index_of(run, ab)});
  EXPECT_EQ(chunk_queue(0), queue);
  EXPECT_EQ(count_trie_nodes(), nodes);

  // Another context with the same suffix finds it and links to it too.
  HistoryPos cb_at = put("cb");
  ContextRecord* cb = grow_context(cb_at, 2);
  used = run->contexts.records_used;
  EXPECT_EQ(context_suffix(run, cb), b);
  EXPECT_EQ(run->contexts.records_used, used);
  EXPECT_EQ(dependents_of(b), (std::vector<ContextIndex>{context_index_of(run, ab), context_index_of(run, cb)}));
  EXPECT_MODEL_SOUND();
}

// A context made while the one it extends had no suffix link yet has no
// remembered route to its own suffix. Its suffix is then reached through the
// link the context it extends gained since, or else from the root: the same
// context either way, made once.
TEST_F(ContextTree, SuffixWithoutARememberedRouteIsTheSameContext) {
  struct Case {
    const char* name;
    bool parent_linked;  // "ab" looks up its suffix after "abc" was made
  };
  const Case cases[] = {{"through the parent's later link", true}, {"from the root", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    put("abc");
    ContextRecord* abc = grow_context(0, 3);
    ASSERT_EQ(string_of(abc), "abc");
    ContextRecord* ab = lookup("ab");
    ASSERT_NE(ab, nullptr);
    ASSERT_EQ(context_cached_suffix(run, ab), nullptr);
    if (c.parent_linked) {
      ASSERT_EQ(string_of(context_suffix(run, ab)), "b");
    }
    ASSERT_EQ(lookup("bc"), nullptr);
    int32_t used = run->contexts.records_used;

    ContextRecord* bc = context_suffix(run, abc);
    EXPECT_EQ(string_of(bc), "bc");
    EXPECT_EQ(bc->start, 1u);
    EXPECT_EQ(lookup("bc"), bc);
    EXPECT_EQ(context_cached_suffix(run, abc), bc);
    EXPECT_EQ(run->contexts.records_used, used + 1);
    EXPECT_EQ(context_suffix(run, abc), bc);
    EXPECT_MODEL_SOUND();
  }
}

// An order-1 context's suffix is the root; a context first in its queue is
// set aside during the lookup and comes back first.
TEST_F(ContextTree, SuffixOfOrderOneIsTheRoot) {
  put("ab");
  ContextRecord* a = grow_context(0, 1);
  ContextRecord* b = grow_context(1, 1);
  ASSERT_EQ(chunk_queue(0), (std::vector<int32_t>{context_index_of(run, a), context_index_of(run, b)}));
  int32_t used = run->contexts.records_used;

  EXPECT_EQ(context_suffix(run, a), root);
  EXPECT_EQ(context_suffix(run, b), root);
  EXPECT_EQ(run->contexts.records_used, used);
  EXPECT_EQ(dependents_of(root), (std::vector<ContextIndex>{context_index_of(run, a), context_index_of(run, b)}));
  EXPECT_EQ(chunk_queue(0), (std::vector<int32_t>{context_index_of(run, a), context_index_of(run, b)}));
  EXPECT_EQ(a->ref, run->history.chunks[0].refs.head);
  EXPECT_EQ(run->history.chunks[0].refs.stash, REF_NONE);
  EXPECT_MODEL_SOUND();
}

// A context that has seen one symbol is not extended: the walk goes down its
// suffixes (creating them) to the first with two symbols, or to the root.
struct ChildCase {
  const char* name;
  int two_symbols_at;  // order of the context of "abcde" or its suffixes that has two symbols; 0: none
  const char* child;   // string of the resulting context
};
// Parameterised tests are named by their case, not by a dump of its bytes.
inline void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

class ChildOfOneSymbolContext : public ModelTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(ChildOfOneSymbolContext, ExtendsTheFirstSuffixWithTwoSymbols) {
  const ChildCase& c = GetParam();
  put("abcdef");
  ContextRecord* abcde = grow_context(0, 5);
  ASSERT_EQ(string_of(abcde), "abcde");
  // Build the suffix chain first so that one of its members can be given a
  // second symbol (as a leftover of an earlier occupant of its record).
  ContextRecord* chain[6] = {};
  chain[5] = abcde;
  for (int order = 4; order >= 1; order--) chain[order] = context_suffix(run, chain[order + 1]);
  for (int order = 1; order <= 5; order++) {
    ASSERT_EQ(chain[order]->order, order);
    ASSERT_EQ(chain[order]->count_slot, NO_SLOT);
    chain[order]->last_symbol = order == c.two_symbols_at ? 1 : 0;
  }

  ContextRecord* child = context_child(run, abcde, 5);
  std::string expected = c.child;
  EXPECT_EQ(string_of(child), expected);
  EXPECT_EQ(child->order, expected.size());
  EXPECT_EQ(child->start, 6u - expected.size());
  EXPECT_EQ(lookup(expected), child);
  // No longer context ending at the new byte was created.
  for (size_t length = expected.size() + 1; length <= 6; length++)
    EXPECT_EQ(lookup(std::string("abcdef").substr(6 - length)), nullptr) << length;
  EXPECT_MODEL_SOUND();
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildOfOneSymbolContext,
                         ::testing::Values(ChildCase{"ContextItself", 5, "abcdef"}, ChildCase{"OrderThreeSuffix", 3, "cdef"},
                                           ChildCase{"OrderOneSuffix", 1, "ef"}, ChildCase{"DownToTheRoot", 0, "f"}),
                         [](const ::testing::TestParamInfo<ChildCase>& info) { return std::string(info.param.name); });

TEST_F(ContextTree, ExistingChildIsReturnedWithoutAllocating) {
  put("aa");
  ContextRecord* a = context_child(run, root, 0);
  int32_t used = run->contexts.records_used;
  size_t nodes = count_trie_nodes();
  std::vector<int32_t> queue = chunk_queue(0);

  EXPECT_EQ(context_child(run, root, 1), a);
  EXPECT_EQ(run->contexts.records_used, used);
  EXPECT_EQ(count_trie_nodes(), nodes);
  EXPECT_EQ(chunk_queue(0), queue);
  EXPECT_EQ(a->start, 0u);  // moved by the next update, not here
  EXPECT_MODEL_SOUND();
}

// Contexts bound by hand, the way the creating operations bind them: reaching
// orders near the 16-bit limit through coding would take inputs far too long.
// The string comes from the bytes put into the history: with short chunks,
// the history no longer holds its start.
static ContextRecord* bind_context(const std::string& bytes, HistoryPos start, uint16_t order) {
  NodeIndex node = trie_find_or_insert_bytes(run, TRIE_ROOT, reinterpret_cast<const uint8_t*>(bytes.data()) + start, order);
  EXPECT_EQ(trie_node(run, node)->context, TRIE_PENDING);
  return context_bind(run, node, nullptr, start, order);
}

// Orders grow normally up to 65535; a context of that order extends its suffix
// instead, so the child again has order 65535 and ends at the new byte. The
// paths this deep are also deleted whole.
TEST_F(ContextTree, OrderStopsGrowingAt65535) {
  const uint32_t length = uint32_t(MAX_ORDER) + 1;
  std::string bytes(length, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = char((state >> 16) % 200);  // bytes 200 and up stay free for fresh contexts
  }
  ASSERT_NE(bytes[0], bytes[1]);  // the paths from position 0 and 1 share no node
  put(bytes);

  ContextRecord* below = bind_context(bytes, 0, MAX_ORDER - 1);
  below->last_symbol = 1;
  ContextRecord* top = context_child(run, below, MAX_ORDER - 1);
  EXPECT_EQ(top->order, MAX_ORDER);
  EXPECT_EQ(top->start, 0u);

  top->last_symbol = 1;
  HistoryPos pos = MAX_ORDER;
  ContextRecord* next = context_child(run, top, pos);
  EXPECT_NE(next, top);
  EXPECT_EQ(next->order, MAX_ORDER);
  EXPECT_EQ(next->start, 1u);
  EXPECT_EQ(next->start + next->order - 1, pos);
  EXPECT_EQ(string_of(next), bytes.substr(1, MAX_ORDER));
  ContextRecord* suffix = context_cached_suffix(run, top);
  ASSERT_NE(suffix, nullptr);
  EXPECT_EQ(suffix->order, MAX_ORDER - 1);
  EXPECT_EQ(suffix->start, 1u);
  EXPECT_EQ(dependents_of(suffix), std::vector<ContextIndex>{context_index_of(run, top)});
  EXPECT_MODEL_SOUND();

  // Evicting the two contexts that start at 0 takes their whole path of
  // 65535 nodes away, up to the root.
  size_t nodes = count_trie_nodes();
  ContextIndex below_index = context_index_of(run, below);
  ContextIndex top_index = context_index_of(run, top);
  for (uint8_t fresh : {uint8_t(200), uint8_t(201)}) {
    make_next_victim(fresh == 200 ? below : top);
    FullTable full;
    ContextRecord* created = create_fresh_context(fresh);
    EXPECT_EQ(context_index_of(run, created), fresh == 200 ? below_index : top_index);
  }
  EXPECT_EQ(find_node(bytes.substr(0, 1)), NO_NODE);
  // Gone: a node per byte of the path; each fresh context adds one.
  EXPECT_EQ(count_trie_nodes(), nodes - MAX_ORDER + 2);
  EXPECT_EQ(dependents_of(suffix), std::vector<ContextIndex>{});
  EXPECT_MODEL_SOUND();
}
