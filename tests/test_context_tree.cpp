// The context tree: where terminals and byte nodes go on insertion, what a
// deletion takes away, and how the root, suffix and child operations create,
// find and link contexts.
#include <string>
#include <vector>

#include "tests/model_fixture.h"

using ContextTree = ModelTest;

TEST_F(ContextTree, RootContextIsRecordZeroAtTheTreeRoot) {
  ASSERT_NE(root_node(), nullptr);
  EXPECT_EQ(root, context_at(0));
  EXPECT_EQ(contexts.records_used, 1);
  EXPECT_EQ(root_node()->key, -2);
  EXPECT_EQ(root->start, 0u);
  EXPECT_EQ(lo_of(root_node()), nullptr);
  EXPECT_EQ(hi_of(root_node()), nullptr);
  EXPECT_EQ(root->suffix, NO_CONTEXT);
  EXPECT_EQ(terminal_of(root), root_node());
  EXPECT_EQ(root->order, 0);
  EXPECT_EQ(root->count_slot, NO_SLOT);
  EXPECT_EQ(history.chunk_count, 0);

  TreeNode* first_root = root_node();
  EXPECT_EQ(context_root(), root);
  EXPECT_EQ(root_node(), first_root);
  EXPECT_EQ(root_node()->key, -2);
  EXPECT_EQ(contexts.records_used, 1);
  EXPECT_EQ(tree_node_count(), 1u);
}

// The first byte, as the coding step handles it: the root is touched, learns
// the byte (one symbol) and is still extended.
TEST_F(ContextTree, FirstChildHangsUnderTheRootTerminal) {
  touch_context(root);
  HistoryPos pos = history_append(0x61);
  stats_update(0x61, pos);
  ASSERT_EQ(pos, 0u);
  ASSERT_EQ(root->last_symbol, 0);

  ContextRecord* child = context_child(root, pos);

  TreeNode* byte_node = hi_of(root_node());
  ASSERT_NE(byte_node, nullptr);
  EXPECT_EQ(byte_node->key, 0x61);
  EXPECT_EQ(lo_of(byte_node), nullptr);
  EXPECT_EQ(hi_of(byte_node), nullptr);
  TreeNode* terminal = eq_of(byte_node);
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->key, -3);
  EXPECT_EQ(eq_of(terminal), nullptr);
  EXPECT_EQ(hi_of(terminal), nullptr);
  EXPECT_EQ(lo_of(terminal), nullptr);

  EXPECT_EQ(child, context_at(1));
  EXPECT_EQ(child->order, 1);
  EXPECT_EQ(terminal_of(child), terminal);
  EXPECT_EQ(child->start, 0u);
  EXPECT_EQ(child->count_slot, NO_SLOT);
  EXPECT_EQ(dependents_of(child), std::vector<ContextIndex>{});
  EXPECT_EQ(chunk_queue(0), std::vector<int32_t>{1});
  EXPECT_EQ(child->ref, history.chunks[0].refs.head);
  EXPECT_EQ(root->start, 0u);  // the root keeps its position
  EXPECT_EQ(tree_shape(root_node()), "T{a(. T .)}");
  EXPECT_MODEL_SOUND();
}

// Raw tree operations on strings put into the history. Terminals stay unbound
// here: only the shape matters.
struct TreeCase {
  const char* name;
  std::vector<std::string> inserted;  // in this order
  const char* removed;                // deleted afterwards, or null
  const char* shape;                  // of the whole tree at the end
};
// Parameterised tests are named by their case, not by a dump of its bytes.
inline void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class TreeShape : public ModelTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(TreeShape, KeepsTerminalsAtLevelRootsAndPrunesDeadPaths) {
  const TreeCase& c = GetParam();
  HistoryPos removed_at = 0;
  for (const std::string& text : c.inserted) {
    HistoryPos start = put(text);
    TreeNode* terminal = tree_node(tree_find_or_insert(&tree_root, start, uint32_t(text.size())));
    ASSERT_EQ(terminal->key, TERMINAL_UNBOUND) << text;
    ASSERT_EQ(find_terminal(text), terminal) << text;
    terminal->key = -1000;  // bound, as far as the tree can tell
    if (c.removed != nullptr && text == c.removed) removed_at = start;
  }
  if (c.removed != nullptr) {
    std::string removed = c.removed;
    size_t before = tree_node_count();
    tree_delete(&tree_root, removed_at, uint32_t(removed.size()));
    EXPECT_EQ(find_terminal(removed), nullptr);
    EXPECT_LT(tree_node_count(), before);
  }
  EXPECT_EQ(tree_shape(root_node()), c.shape);
  for (const std::string& text : c.inserted) {
    if (c.removed == nullptr || text != c.removed) {
      EXPECT_NE(find_terminal(text), nullptr) << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeShape,
    ::testing::Values(
        // s + b exists, then s: the terminal stored below the level's smallest
        // byte node moves up to the level's root and that node's lo is cleared.
        TreeCase{"ShortAfterLongMovesToLevelRoot", {"ab", "a"}, nullptr, "T{a(. T{b(. T .)} .)}"},
        TreeCase{"ShortAfterTwoLongerOnes", {"ac", "ab", "a"}, nullptr, "T{a(. T{c(b(. T .) T .)} .)}"},
        // A search for s + b after s passes the terminal by its hi.
        TreeCase{"LongAfterShortGoesUnderTerminal", {"a", "ab", "ac"}, nullptr, "T{a(. T{b(. T c(. T .))} .)}"},
        // The chain below the last shared node goes, the shorter context stays.
        TreeCase{"ChainUpToLevelWithTerminal", {"ab", "abxyz"}, "abxyz", "T{a(. b(. T .) .)}"},
        // The chain goes, and its first node leaves a level that keeps a sibling.
        TreeCase{"ChainUpToLevelWithSibling", {"ab", "acxy"}, "acxy", "T{a(. b(. T .) .)}"},
        TreeCase{"ChainUpToLevelWithSmallerSibling", {"ac", "abxy"}, "abxy", "T{a(. c(. T .) .)}"},
        // A context whose level holds longer strings: only its terminal goes.
        TreeCase{"TerminalWithLongerStrings", {"ab", "abc", "abd"}, "ab", "T{a(. b(. c(. T d(. T .)) .) .)}"},
        // Byte nodes leaving a level: lo only, hi only, both subtrees.
        TreeCase{"ByteNodeWithLoOnly", {"m", "d"}, "m", "T{d(. T .)}"},
        TreeCase{"ByteNodeWithHiOnly", {"m", "t"}, "m", "T{t(. T .)}"},
        TreeCase{"BothSubtreesHiWithoutLo", {"m", "d", "t"}, "m", "T{t(d(. T .) T .)}"},
        TreeCase{"BothSubtreesLoUnderSmallestOfHi", {"m", "d", "t", "p", "w", "n"}, "m",
                 "T{t(p(n(d(. T .) T .) T .) T w(. T .))}"},
        // A deletion that passes byte nodes by lo and hi on its way down.
        TreeCase{"DeepInsideALevel", {"m", "d", "t", "p", "tx", "ty"}, "tx", "T{m(d(. T .) T t(p(. T .) T{y(. T .)} .))}"}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

// Suffix links: looked up (and created) once, then cached; each lookup
// registers the context with its suffix exactly once.
TEST_F(ContextTree, SuffixIsCreatedOnceThenCachedAndShared) {
  put("ab");
  ContextRecord* ab = grow_context(0, 2);
  ASSERT_EQ(string_of(ab), "ab");
  ASSERT_EQ(lookup("b"), nullptr);
  int32_t used = contexts.records_used;

  ContextRecord* b = context_suffix(ab);
  EXPECT_EQ(contexts.records_used, used + 1);
  EXPECT_EQ(lookup("b"), b);
  EXPECT_EQ(b->order, 1);
  EXPECT_EQ(b->start, 1u);
  EXPECT_EQ(b->count_slot, NO_SLOT);
  EXPECT_EQ(context_cached_suffix(ab), b);
  EXPECT_EQ(dependents_of(b), std::vector<ContextIndex>{context_index_of(ab)});
  EXPECT_EQ(chunk_queue(0).back(), context_index_of(b));
  EXPECT_EQ(b->ref, history.chunks[0].refs.tail);

  std::vector<int32_t> queue = chunk_queue(0);
  size_t nodes = tree_node_count();
  EXPECT_EQ(context_suffix(ab), b);
  EXPECT_EQ(contexts.records_used, used + 1);
  EXPECT_EQ(dependents_of(b), std::vector<ContextIndex>{context_index_of(ab)});
  EXPECT_EQ(chunk_queue(0), queue);
  EXPECT_EQ(tree_node_count(), nodes);

  // Another context with the same suffix finds it and links to it too.
  HistoryPos cb_at = put("cb");
  ContextRecord* cb = grow_context(cb_at, 2);
  used = contexts.records_used;
  EXPECT_EQ(context_suffix(cb), b);
  EXPECT_EQ(contexts.records_used, used);
  EXPECT_EQ(dependents_of(b), (std::vector<ContextIndex>{context_index_of(ab), context_index_of(cb)}));
  EXPECT_MODEL_SOUND();
}

// An order-1 context's suffix is the root; a context first in its queue is
// set aside during the lookup and comes back first.
TEST_F(ContextTree, SuffixOfOrderOneIsTheRoot) {
  put("ab");
  ContextRecord* a = grow_context(0, 1);
  ContextRecord* b = grow_context(1, 1);
  ASSERT_EQ(chunk_queue(0), (std::vector<int32_t>{context_index_of(a), context_index_of(b)}));
  int32_t used = contexts.records_used;

  EXPECT_EQ(context_suffix(a), root);
  EXPECT_EQ(context_suffix(b), root);
  EXPECT_EQ(contexts.records_used, used);
  EXPECT_EQ(dependents_of(root), (std::vector<ContextIndex>{context_index_of(a), context_index_of(b)}));
  EXPECT_EQ(chunk_queue(0), (std::vector<int32_t>{context_index_of(a), context_index_of(b)}));
  EXPECT_EQ(a->ref, history.chunks[0].refs.head);
  EXPECT_EQ(history.chunks[0].refs.stash, REF_NONE);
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
  for (int order = 4; order >= 1; order--) chain[order] = context_suffix(chain[order + 1]);
  for (int order = 1; order <= 5; order++) {
    ASSERT_EQ(chain[order]->order, order);
    ASSERT_EQ(chain[order]->count_slot, NO_SLOT);
    chain[order]->last_symbol = order == c.two_symbols_at ? 1 : 0;
  }

  ContextRecord* child = context_child(abcde, 5);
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
  ContextRecord* a = context_child(root, 0);
  int32_t used = contexts.records_used;
  size_t nodes = tree_node_count();
  std::vector<int32_t> queue = chunk_queue(0);

  EXPECT_EQ(context_child(root, 1), a);
  EXPECT_EQ(contexts.records_used, used);
  EXPECT_EQ(tree_node_count(), nodes);
  EXPECT_EQ(chunk_queue(0), queue);
  EXPECT_EQ(a->start, 0u);  // moved by the next update, not here
  EXPECT_MODEL_SOUND();
}

// Contexts bound by hand, the way the creating operations bind them: reaching
// orders near the 16-bit limit through coding would take inputs far too long.
static ContextRecord* bind_context(HistoryPos start, uint16_t order) {
  NodeIndex terminal = tree_find_or_insert(&tree_root, start, order);
  EXPECT_EQ(tree_node(terminal)->key, TERMINAL_UNBOUND);
  return context_bind(terminal, start, order);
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

  ContextRecord* below = bind_context(0, MAX_ORDER - 1);
  below->last_symbol = 1;
  ContextRecord* top = context_child(below, MAX_ORDER - 1);
  EXPECT_EQ(top->order, MAX_ORDER);
  EXPECT_EQ(top->start, 0u);

  top->last_symbol = 1;
  HistoryPos pos = MAX_ORDER;
  ContextRecord* next = context_child(top, pos);
  EXPECT_NE(next, top);
  EXPECT_EQ(next->order, MAX_ORDER);
  EXPECT_EQ(next->start, 1u);
  EXPECT_EQ(next->start + next->order - 1, pos);
  EXPECT_EQ(string_of(next), bytes.substr(1, MAX_ORDER));
  ContextRecord* suffix = context_cached_suffix(top);
  ASSERT_NE(suffix, nullptr);
  EXPECT_EQ(suffix->order, MAX_ORDER - 1);
  EXPECT_EQ(suffix->start, 1u);
  EXPECT_EQ(dependents_of(suffix), std::vector<ContextIndex>{context_index_of(top)});
  EXPECT_MODEL_SOUND();

  // Evicting the two contexts that start at 0 takes their whole path of
  // 65535 byte nodes away, down to the root's level.
  size_t nodes = tree_node_count();
  ContextIndex below_index = context_index_of(below);
  ContextIndex top_index = context_index_of(top);
  for (uint8_t fresh : {uint8_t(200), uint8_t(201)}) {
    make_next_victim(fresh == 200 ? below : top);
    FullTable full;
    ContextRecord* created = create_fresh_context(fresh);
    EXPECT_EQ(context_index_of(created), fresh == 200 ? below_index : top_index);
  }
  EXPECT_EQ(find_terminal(bytes.substr(0, MAX_ORDER)), nullptr);
  EXPECT_EQ(find_terminal(bytes.substr(0, MAX_ORDER - 1)), nullptr);
  // Gone: 65535 byte nodes and two terminals; each fresh context adds a byte
  // node and a terminal.
  EXPECT_EQ(tree_node_count(), nodes - MAX_ORDER - 2 + 4);
  EXPECT_EQ(dependents_of(suffix), std::vector<ContextIndex>{});
  EXPECT_MODEL_SOUND();
}
