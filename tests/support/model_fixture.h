// Shared set-up and inspection for the tests of the context trie, eviction and
// the model's structure: a fresh model with its root context, strings put into
// the history, read-only lookups, queue rotation to choose the next victim, and
// a full walk of the model that lists every broken invariant it finds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/context.h"
#include "tests/support/test_run.h"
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

// The state the coding loops start from: escape table, model, root context.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_clear_model(run);
    root = context_root(run);
  }
  void TearDown() override { run_clear_model(run); }

  ContextRecord* root = nullptr;
};

// Whether a context has statistics of its own, even with a total of zero.
inline bool context_has_stats(const ContextRecord* record) { return record->count_slot != NO_SLOT; }

// Appends the bytes to the history; the position of the first one.
inline HistoryPos put(const std::string& bytes) {
  HistoryPos first = run->history.length;
  for (char c : bytes) history_append(run, uint8_t(c));
  return first;
}

inline std::string history_string(HistoryPos start, uint32_t n) {
  std::string text;
  text.reserve(n);
  for (uint32_t i = 0; i < n; i++) text.push_back(char(history_byte(run, start + i)));
  return text;
}

// A node's string, read up its path.
inline std::string node_string(NodeIndex node) {
  std::string text;
  for (; trie_node(run, node)->parent != NO_NODE; node = trie_node(run, node)->parent) text.push_back(char(trie_node(run, node)->byte));
  return std::string(text.rbegin(), text.rend());
}

// The string a context claims, read from its recorded occurrence while the
// history holds it, else from its node, as the model reads it.
inline std::string string_of(const ContextRecord* context) {
  if (context->order == 0 || history_holds(run, context->start)) return history_string(context->start, context->order);
  return node_string(context->node);
}

// The node of a string, found by walking the child links from the root
// without making anything: NO_NODE if the trie has none.
inline NodeIndex find_node(const std::string& text) {
  NodeIndex node = TRIE_ROOT;
  for (char c : text) {
    node = trie_child(run, node, uint8_t(c));
    if (node == NO_NODE) return NO_NODE;
  }
  return node;
}

inline ContextRecord* lookup(const std::string& text) {
  NodeIndex node = find_node(text);
  if (node == NO_NODE || trie_node(run, node)->context < 0) return nullptr;
  return context_at(run, trie_node(run, node)->context);
}

// The used entries of the edge table by parent, each parent's by byte.
inline std::map<NodeIndex, std::vector<TrieEdge>> edges_by_parent() {
  std::map<NodeIndex, std::vector<TrieEdge>> by_parent;
  for (uint32_t slot = 0; slot < trie_edge_capacity(run); slot++) {
    const TrieEdge* edge = trie_edge_at(run, slot);
    if (edge->parent != NO_NODE) by_parent[edge->parent].push_back(*edge);
  }
  for (auto& [parent, list] : by_parent)
    std::sort(list.begin(), list.end(), [](const TrieEdge& a, const TrieEdge& b) { return a.byte < b.byte; });
  return by_parent;
}

// The slot holding the edge into a node, probed as a lookup would, or -1.
inline int64_t edge_slot_of(NodeIndex node) {
  const TrieNode* child = trie_node(run, node);
  if (child->parent == NO_NODE || trie_edge_capacity(run) == 0) return -1;
  for (uint32_t slot = trie_edge_home(run, child->parent, child->byte), steps = 0; steps < trie_edge_capacity(run);
       slot = (slot + 1) & (trie_edge_capacity(run) - 1), steps++) {
    const TrieEdge* edge = trie_edge_at(run, slot);
    if (edge->parent == NO_NODE) return -1;
    if (edge->parent == child->parent && edge->byte == child->byte) return slot;
  }
  return -1;
}

inline std::string printable_path(const std::string& path) {
  if (path.empty()) return "^";
  std::string text;
  for (char c : path) {
    if (c >= 0x21 && c < 0x7F) {
      text.push_back(c);
    } else {
      static const char digits[] = "0123456789abcdef";
      text += std::string("\\x") + digits[uint8_t(c) >> 4] + digits[uint8_t(c) & 15];
    }
  }
  return text;
}

// The trie as the strings that have a node, in byte order, the root as "^",
// each followed by "*" when bound, "?" when pending and nothing when
// unbound: "^* a ab* ac?".
inline std::string trie_shape() {
  std::map<NodeIndex, std::vector<TrieEdge>> by_parent = edges_by_parent();
  std::string shape;
  std::vector<std::pair<NodeIndex, std::string>> stack{{TRIE_ROOT, ""}};
  std::set<NodeIndex> seen;
  while (!stack.empty()) {
    auto [node, path] = stack.back();
    stack.pop_back();
    if (!seen.insert(node).second) {
      shape += " (cycle)";
      break;
    }
    ContextIndex context = trie_node(run, node)->context;
    if (!shape.empty()) shape += " ";
    shape += printable_path(path);
    if (context >= 0) shape += "*";
    if (context == TRIE_PENDING) shape += "?";
    if (context < 0 && context != NO_CONTEXT && context != TRIE_PENDING) shape += "!";
    const std::vector<TrieEdge>& below = by_parent[node];
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back({it->child, path + char(it->byte)});
  }
  return shape;
}

// The nodes reachable from the root, the root included.
inline size_t count_trie_nodes() {
  std::map<NodeIndex, std::vector<TrieEdge>> by_parent = edges_by_parent();
  std::set<NodeIndex> seen;
  std::vector<NodeIndex> stack{TRIE_ROOT};
  while (!stack.empty()) {
    NodeIndex node = stack.back();
    stack.pop_back();
    if (!seen.insert(node).second) continue;
    for (const TrieEdge& edge : by_parent[node]) stack.push_back(edge.child);
  }
  return seen.size();
}

// Everything that contradicts the trie's invariants: the node store against
// the nodes reachable from the root, each edge entry against its nodes and
// its probe, children counts, dead and (outside a lookup) pending nodes and,
// with with_records, the bound nodes against their records. A check of the
// trie alone (with_records false) takes any context at or above 0 as bound
// and lets nodes be pending, for tests that work the trie by hand.
inline std::vector<std::string> trie_faults(bool with_records) {
  std::vector<std::string> faults;
  auto fault = [&faults](const std::string& text) {
    if (faults.size() < 20) faults.push_back(text);
  };
  auto name = [](NodeIndex node) { return "node " + std::to_string(node); };
  const NodeIndex limit = trie_node_limit(run);
  if (limit <= TRIE_ROOT) {
    fault("the trie has no root");
    return faults;
  }
  // Live: handed out and not given back.
  std::vector<char> live(limit, 1);
  live[NO_NODE] = 0;
  size_t free_steps = 0;
  for (NodeIndex index = trie_free_list(run); index != NO_NODE; index = trie_node(run, index)->parent) {
    if (index >= limit || !live[index] || ++free_steps > limit) {
      fault("the free list holds " + std::to_string(index) + " twice or out of range");
      return faults;
    }
    live[index] = 0;
  }
  if (!live[TRIE_ROOT]) fault("the root is on the free list");
  if (trie_node(run, TRIE_ROOT)->parent != NO_NODE) fault("the root has a parent");
  auto is_live = [&](NodeIndex node) { return node < limit && live[node]; };

  const uint32_t capacity = trie_edge_capacity(run);
  std::vector<uint32_t> edges_from(limit, 0), edges_into(limit, 0);
  std::map<NodeIndex, std::vector<NodeIndex>> below;
  uint32_t used_entries = 0;
  for (uint32_t slot = 0; slot < capacity; slot++) {
    const TrieEdge* edge = trie_edge_at(run, slot);
    if (edge->parent == NO_NODE) continue;
    used_entries++;
    std::string where = "edge in slot " + std::to_string(slot);
    if (!is_live(edge->parent) || !is_live(edge->child)) {
      fault(where + " joins nodes that are not live: " + std::to_string(edge->parent) + " to " +
            std::to_string(edge->child));
      continue;
    }
    edges_from[edge->parent]++;
    edges_into[edge->child]++;
    below[edge->parent].push_back(edge->child);
    const TrieNode* child = trie_node(run, edge->child);
    if (child->parent != edge->parent || child->byte != edge->byte)
      fault(where + ": its child's parent and byte are not the entry's");
    ContextIndex wanted = child->context == TRIE_PENDING ? NO_CONTEXT : child->context;
    if (edge->context != wanted)
      fault(where + " holds context " + std::to_string(edge->context) + ", its child " + std::to_string(child->context));
    // A probe stops at the first free entry: none may lie between the home
    // slot and this one.
    for (uint32_t probe = trie_edge_home(run, edge->parent, edge->byte); probe != slot; probe = (probe + 1) & (capacity - 1)) {
      if (trie_edge_at(run, probe)->parent == NO_NODE) {
        fault(where + " lies past a free entry on its probe from slot " +
              std::to_string(trie_edge_home(run, edge->parent, edge->byte)));
        break;
      }
    }
    if (trie_child(run, edge->parent, edge->byte) != edge->child) fault(where + " is not what a lookup of it finds");
  }
  if (trie_edge_count(run) != used_entries)
    fault("the edge count is " + std::to_string(trie_edge_count(run)) + " for " + std::to_string(used_entries) + " entries");
  if (capacity != 0 && used_entries >= capacity) fault("the edge table has no free entry: a missing edge's probe never ends");

  const int32_t used = run->contexts.records_used;
  std::vector<int> bound(size_t(used), 0);
  std::vector<char> reached(limit, 0);
  struct Visit {
    NodeIndex node;
    uint32_t depth;
  };
  std::vector<Visit> stack{{TRIE_ROOT, 0}};
  std::string path;
  while (!stack.empty()) {
    Visit visit = stack.back();
    stack.pop_back();
    if (reached[visit.node]) {
      fault(name(visit.node) + " is reached twice");
      continue;
    }
    reached[visit.node] = 1;
    const TrieNode* node = trie_node(run, visit.node);
    path.resize(visit.depth);
    if (visit.depth > 0) path[visit.depth - 1] = char(node->byte);
    if (node->children != edges_from[visit.node])
      fault(name(visit.node) + " counts " + std::to_string(node->children) + " children and has " +
            std::to_string(edges_from[visit.node]) + " edges");
    if (edges_into[visit.node] > 1) fault(name(visit.node) + " is the child of several edges");
    if (visit.node != TRIE_ROOT && edges_from[visit.node] == 0 && node->context == NO_CONTEXT)
      fault(name(visit.node) + " at depth " + std::to_string(visit.depth) + " is unbound and leads nowhere");
    if (node->context < 0 && node->context != NO_CONTEXT && node->context != TRIE_PENDING)
      fault(name(visit.node) + " holds context " + std::to_string(node->context));
    if (with_records && node->context == TRIE_PENDING) fault(name(visit.node) + " is pending outside a lookup");
    for (NodeIndex child : below[visit.node]) stack.push_back({child, visit.depth + 1});
    if (!with_records || node->context < 0) continue;
    ContextIndex index = node->context;
    if (index >= used) {
      fault(name(visit.node) + " is bound to " + std::to_string(index) + ", outside the used records");
      continue;
    }
    bound[size_t(index)]++;
    const ContextRecord* record = context_at(run, index);
    std::string who = "record " + std::to_string(index);
    if (record->node != visit.node) fault(who + " does not point back to its node");
    if (record->order != visit.depth) {
      fault(who + " has order " + std::to_string(record->order) + " at depth " + std::to_string(visit.depth));
      continue;
    }
    if (visit.depth > 0 && (record->start >= run->history.length || record->start + visit.depth > run->history.length)) {
      fault(who + " starts outside the history");
      continue;
    }
    if (visit.depth > 0 && history_holds(run, record->start) && history_string(record->start, visit.depth) != path)
      fault(who + " string at its start differs from its path");
  }
  for (NodeIndex node = 1; node < limit; node++) {
    if (live[node] && !reached[node]) fault(name(node) + " is live but not reachable from the root");
  }
  if (with_records) {
    for (int32_t i = 0; i < used; i++) {
      if (bound[size_t(i)] != 1)
        fault("record " + std::to_string(i) + " is bound to " + std::to_string(bound[size_t(i)]) + " nodes");
    }
  }
  return faults;
}

inline std::vector<int32_t> queue_values(const RefQueue& queue) {
  std::vector<int32_t> values;
  for (RefIndex index = queue.head; index != NO_REF; index = ref_node(run, index)->next) values.push_back(ref_node(run, index)->value);
  return values;
}

inline std::vector<int32_t> chunk_queue(uint32_t chunk) { return queue_values(run->history.chunks[chunk].refs); }

// The records whose suffix link holds and names this context, ascending.
inline std::vector<ContextIndex> dependents_of(const ContextRecord* context) {
  std::vector<ContextIndex> found;
  for (ContextIndex i = 0; i < run->contexts.records_used; i++) {
    if (context_cached_suffix(run, context_at(run, i)) == context) found.push_back(i);
  }
  return found;
}

// Rotates the queue of the oldest chunk until the victim stands at its head,
// re-queuing the contexts before it at the tail (their ref fields follow), so
// that the next eviction takes it and every other invariant still holds.
inline void make_next_victim(ContextRecord* victim) {
  RefQueue* queue = &run->history.chunks[run->history.oldest_chunk].refs;
  ContextIndex wanted = context_index_of(run, victim);
  ASSERT_EQ(history_chunk_of(victim->start), run->history.oldest_chunk);
  while (ref_node(run, queue->head)->value != wanted) {
    int32_t value = refqueue_pop(run, queue);
    context_at(run, value)->ref = refqueue_push(run, queue, value);
  }
}

// Makes the table look full while it lives, so that every context created
// meanwhile costs an eviction. The records beyond the real count hold no
// reference, so eviction never picks them; on exit the count goes back and
// later contexts take fresh records again.
class FullTable {
 public:
  FullTable() : saved_(run->contexts.records_used) { run->contexts.records_used = CONTEXT_CAPACITY; }
  ~FullTable() { run->contexts.records_used = saved_; }
  FullTable(const FullTable&) = delete;
  FullTable& operator=(const FullTable&) = delete;

 private:
  int32_t saved_;
};

// Creates an order-1 context for a byte that follows the root nowhere yet:
// a context creation the tests can trigger at will.
inline ContextRecord* create_fresh_context(uint8_t byte) {
  HistoryPos pos = history_append(run, byte);
  return context_child(run, context_at(run, 0), pos);
}

// Builds the context of the string that starts at start, through the same
// child steps the coding step takes. A context is extended only once it has
// seen two symbols; a record without statistics shows the last_symbol an
// earlier occupant left, so setting it stands for such a leftover.
inline ContextRecord* grow_context(HistoryPos start, uint16_t order) {
  ContextRecord* context = context_at(run, 0);
  for (uint16_t i = 0; i < order; i++) {
    if (context->order != 0 && context->count_slot == NO_SLOT && context->last_symbol == 0) context->last_symbol = 1;
    context = context_child(run, context, start + i);
  }
  return context;
}

// One context learns the byte at pos, as the update after a coded byte does.
inline void learn(ContextRecord* context, HistoryPos pos) {
  touched_add(run, context);
  stats_update(run, history_byte(run, pos), pos);
}

// Walks the whole model and lists what contradicts its invariants: the trie
// and its edge table, strings against the history, suffix links against
// strings, references against the chunk queues, pool slots, and the touch
// tracking being idle. Empty when all is well; stops listing after a few.
inline std::vector<std::string> model_faults() {
  std::vector<std::string> faults;
  auto fault = [&faults](const std::string& text) {
    if (faults.size() < 20) faults.push_back(text);
  };
  const int32_t used = run->contexts.records_used;
  for (const std::string& text : trie_faults(true)) fault(text);
  if (!faults.empty()) return faults;

  const ContextRecord* root_record = context_at(run, 0);
  if (root_record->order != 0 || root_record->node != TRIE_ROOT || trie_node(run, TRIE_ROOT)->context != 0)
    fault("record 0 is not the root context");
  if (context_cached_suffix(run, root_record) != nullptr) fault("the root context has a suffix link");
  // Links that name no record name the root with a generation it never has.
  if (root_record->generation != 0) fault("the root context has been taken for another context");

  // Every suffix link that holds names the context one byte shorter.
  for (int32_t i = 0; i < used; i++) {
    const ContextRecord* record = context_at(run, i);
    const ContextRecord* suffix = context_cached_suffix(run, record);
    if (suffix != nullptr) {
      ContextIndex s = context_index_of(run, suffix);
      if (record->order == 0 || s < 0 || s >= used) {
        fault("record " + std::to_string(i) + " links outside the used records");
        continue;
      }
      if (suffix->order + 1 != record->order || string_of(suffix) != string_of(record).substr(1))
        fault("record " + std::to_string(i) + " links to " + std::to_string(s) + ", which is not its suffix");
    }
  }

  // Every child hint that holds names the context one byte longer, by its
  // byte: a hint kept across the eviction of its own record would hand the
  // next lookup another context's statistics.
  for (int32_t i = 0; i < used; i++) {
    const ContextRecord* record = context_at(run, i);
    if (record->child < 0 || record->child >= used || !context_hint_holds(run, record->child, record->child_generation))
      continue;
    const ContextRecord* child = context_at(run, record->child);
    if (child->order != record->order + 1 || string_of(child) != string_of(record) + char(record->child_byte))
      fault("record " + std::to_string(i) + " has child hint " + std::to_string(record->child) + " by byte " +
            std::to_string(record->child_byte) + ", which is not its child");
  }

  // References: one per context of order 1 or more, in the queue of the chunk
  // holding its start, and the context's ref is that node.
  std::vector<int> references(size_t(used), 0);
  for (uint32_t chunk = 0; chunk < run->history.chunk_count; chunk++) {
    const RefQueue& queue = run->history.chunks[chunk].refs;
    if (queue.stash != REF_NONE) fault("chunk " + std::to_string(chunk) + " still holds a stashed reference");
    RefIndex previous = NO_REF;
    for (RefIndex index = queue.head; index != NO_REF; index = ref_node(run, index)->next) {
      const RefNode* node = ref_node(run, index);
      if (node->prev != previous) fault("chunk " + std::to_string(chunk) + " queue has a broken prev link");
      previous = index;
      int32_t value = node->value;
      if (value < 0 || value >= used) {
        fault("chunk " + std::to_string(chunk) + " queue holds " + std::to_string(value));
        continue;
      }
      references[size_t(value)]++;
      const ContextRecord* record = context_at(run, value);
      if (record->ref != index) fault("record " + std::to_string(value) + " does not hold its queue node");
      if (history_chunk_of(record->start) != chunk)
        fault("record " + std::to_string(value) + " is queued in chunk " + std::to_string(chunk) +
              " but starts in chunk " + std::to_string(history_chunk_of(record->start)));
    }
    if (queue.tail != previous) fault("chunk " + std::to_string(chunk) + " queue tail is not its last node");
  }
  for (int32_t i = 0; i < used; i++) {
    int wanted = context_at(run, i)->order == 0 ? 0 : 1;
    if (references[size_t(i)] != wanted)
      fault("record " + std::to_string(i) + " has " + std::to_string(references[size_t(i)]) + " references");
  }

  // Pool slots: each array of a context with statistics, past the few bytes
  // the record holds, in a slot of its own, and every slot either owned or on
  // the free map.
  auto check_pools = [&](SlotPool* pools, int pool_count, const char* family, bool masks) {
    std::vector<std::vector<int>> owners(static_cast<size_t>(pool_count));
    for (int k = 0; k < pool_count; k++) owners[size_t(k)].assign(size_t(pools[k].slot_count), 0);
    auto own = [&](const ContextRecord* record, const std::string& who) {
      // A small set keeps its symbols, not masks, and owns no mask slot.
      if (masks && set_is_small(record)) return;
      int last = masks ? record->last_group : record->last_symbol;
      int32_t slot = masks ? record->mask_slot : record->count_slot;
      // A short array lives in the record and owns no slot.
      if (set_inline(last)) {
        if (slot != INLINE_SLOT) fault(who + " keeps a short array in the record but names slot " + std::to_string(slot));
        return;
      }
      int k = set_pool_of(last);
      if (slot < 0 || slot >= pools[k].slot_count) {
        fault(who + " holds slot " + std::to_string(slot) + " outside " + family + "[" + std::to_string(k) + "]");
        return;
      }
      owners[size_t(k)][size_t(slot)]++;
    };
    own(&run->order_minus_one, "the order -1 context");
    for (int32_t i = 0; i < used; i++) {
      if (context_has_stats(context_at(run, i))) own(context_at(run, i), "record " + std::to_string(i));
    }
    for (int k = 0; k < pool_count; k++) {
      const SlotPool& pool = pools[k];
      int32_t listed = 0;
      for (int32_t slot = 0; slot < pool.free_capacity; slot++) {
        if (!pool_slot_free(&pool, slot)) continue;
        listed++;
        if (slot >= pool.slot_count - 1) {
          fault(std::string(family) + "[" + std::to_string(k) + "] lists free slot " + std::to_string(slot));
          continue;
        }
        owners[size_t(k)][size_t(slot)]++;
      }
      if (listed != pool.free_count)
        fault(std::string(family) + "[" + std::to_string(k) + "] counts " + std::to_string(pool.free_count) +
              " free slots but lists " + std::to_string(listed));
      for (int32_t slot = 0; slot < pool.slot_count; slot++) {
        if (owners[size_t(k)][size_t(slot)] != 1)
          fault(std::string(family) + "[" + std::to_string(k) + "] slot " + std::to_string(slot) + " has " +
                std::to_string(owners[size_t(k)][size_t(slot)]) + " owners");
      }
    }
  };
  check_pools(run->mask_pools, GROUPS, "run->mask_pools", true);
  check_pools(run->count_pools, SYMBOLS, "run->count_pools", false);

  for (int32_t i = 0; i < used; i++) {
    const ContextRecord* record = context_at(run, i);
    if (record->rating != context_rating_of(record))
      fault("record " + std::to_string(i) + " rates " + std::to_string(record->rating) + ", not " +
            std::to_string(context_rating_of(record)));
  }
  if (run->touched_queue.count != 0) fault("touched queue not empty");
  // Records past those in use hold whatever a run's block or an earlier
  // model left there: taking one clears it.
  for (int32_t i = 0; i < used; i++) {
    if (context_at(run, i)->touched != 0) fault("record " + std::to_string(i) + " is marked touched");
  }
  return faults;
}

inline std::string faults_text(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& line : faults) text += line + "\n";
  return text;
}

#define EXPECT_MODEL_SOUND()                                \
  do {                                                      \
    std::vector<std::string> faults_ = model_faults();      \
    EXPECT_TRUE(faults_.empty()) << faults_text(faults_);   \
  } while (0)
