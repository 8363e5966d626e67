// Shared set-up and inspection for the tests of the context tree, eviction and
// the model's structure: a fresh model with its root context, strings put into
// the history, read-only lookups, queue rotation to choose the next victim, and
// a full walk of the model that lists every broken invariant it finds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/context.h"
#include "model/context_tree.h"
#include "model/escape.h"
#include "model/eviction.h"
#include "model/history.h"
#include "model/model_start.h"
#include "model/pool.h"
#include "model/stats.h"

// The tree by pointers, for walking it in checks: null where there is no node.
inline TreeNode* root_node() { return tree_node_or_null(tree_root); }
inline TreeNode* lo_of(const TreeNode* node) { return tree_node_or_null(node->lo.node); }
inline TreeNode* eq_of(const TreeNode* node) { return tree_node_or_null(node->eq.node); }
inline TreeNode* hi_of(const TreeNode* node) { return tree_node_or_null(node->hi); }
inline TreeNode* parent_of(const TreeNode* node) { return tree_node_or_null(node->parent); }
inline TreeNode* terminal_of(const ContextRecord* record) { return tree_node(record->node); }

// The state the coding loops start from: escape table, model, root context.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_reset();
    escape_init();
    model_start();
    root = context_root();
  }
  void TearDown() override { model_reset(); }

  ContextRecord* root = nullptr;
};

// Appends the bytes to the history; the position of the first one.
inline HistoryPos put(const std::string& bytes) {
  HistoryPos first = history.length;
  for (char c : bytes) history_append(uint8_t(c));
  return first;
}

inline std::string history_string(HistoryPos start, uint32_t n) {
  std::string text;
  text.reserve(n);
  for (uint32_t i = 0; i < n; i++) text.push_back(char(history_byte(start + i)));
  return text;
}

// The string a context claims, read from its recorded occurrence.
inline std::string string_of(const ContextRecord* context) {
  return history_string(terminal_of(context)->eq.pos, context->order);
}

inline ContextIndex index_of_terminal(const TreeNode* terminal) { return terminal_index(terminal->key); }

// Searches the tree for a string without inserting anything: the terminal
// heading the level that follows it, or null.
inline TreeNode* find_terminal(const std::string& text) {
  TreeNode* node = root_node();
  for (char c : text) {
    int32_t b = uint8_t(c);
    while (node != nullptr && node->key != b) node = b > node->key ? hi_of(node) : lo_of(node);
    if (node == nullptr) return nullptr;
    node = eq_of(node);
  }
  return node != nullptr && node->key < 0 ? node : nullptr;
}

inline ContextRecord* lookup(const std::string& text) {
  TreeNode* terminal = find_terminal(text);
  if (terminal == nullptr || terminal->key == TERMINAL_UNBOUND) return nullptr;
  return context_at(index_of_terminal(terminal));
}

// The shape of a subtree, for comparing with the expected one: "." for null,
// "T" for a terminal followed by "{rest of its level}" when the level has byte
// nodes, and "x(lo eq hi)" for a byte node with key x (printable keys only).
inline std::string tree_shape(const TreeNode* node) {
  if (node == nullptr) return ".";
  if (node->key < 0) return hi_of(node) == nullptr ? std::string("T") : "T{" + tree_shape(hi_of(node)) + "}";
  return std::string(1, char(node->key)) + "(" + tree_shape(lo_of(node)) + " " + tree_shape(eq_of(node)) + " " +
         tree_shape(hi_of(node)) + ")";
}

inline size_t tree_node_count() {
  size_t count = 0;
  std::vector<const TreeNode*> stack;
  if (root_node() != nullptr) stack.push_back(root_node());
  while (!stack.empty()) {
    const TreeNode* node = stack.back();
    stack.pop_back();
    count++;
    if (hi_of(node) != nullptr) stack.push_back(hi_of(node));
    if (node->key >= 0) {
      if (lo_of(node) != nullptr) stack.push_back(lo_of(node));
      if (eq_of(node) != nullptr) stack.push_back(eq_of(node));
    }
  }
  return count;
}

inline std::vector<int32_t> queue_values(const RefQueue& queue) {
  std::vector<int32_t> values;
  for (RefIndex index = queue.head; index != NO_REF; index = ref_node(index)->next) values.push_back(ref_node(index)->value);
  return values;
}

inline std::vector<int32_t> chunk_queue(uint32_t chunk) { return queue_values(history.chunks[chunk].refs); }

inline std::vector<ContextIndex> dependents_of(const ContextRecord* context) {
  if (context->dependents == nullptr) return {};
  return std::vector<ContextIndex>(context->dependents, context->dependents + context->last_dependent + 1);
}

// Rotates the queue of the oldest chunk until the victim stands at its head,
// re-queuing the contexts before it at the tail (their ref fields follow), so
// that the next eviction takes it and every other invariant still holds.
inline void make_next_victim(ContextRecord* victim) {
  RefQueue* queue = &history.chunks[history.oldest_chunk].refs;
  ContextIndex wanted = context_index_of(victim);
  ASSERT_EQ(history_chunk_of(terminal_of(victim)->eq.pos), history.oldest_chunk);
  while (ref_node(queue->head)->value != wanted) {
    int32_t value = refqueue_pop(queue);
    context_at(value)->ref = refqueue_push(queue, value);
  }
}

// Makes the table look full while it lives, so that every context created
// meanwhile costs an eviction. The records beyond the real count hold no
// reference, so eviction never picks them; on exit the count goes back and
// later contexts take fresh records again.
class FullTable {
 public:
  FullTable() : saved_(contexts.records_used) { contexts.records_used = CONTEXT_CAPACITY; }
  ~FullTable() { contexts.records_used = saved_; }
  FullTable(const FullTable&) = delete;
  FullTable& operator=(const FullTable&) = delete;

 private:
  int32_t saved_;
};

// Creates an order-1 context for a byte that follows the root nowhere yet:
// a context creation the tests can trigger at will.
inline ContextRecord* create_fresh_context(uint8_t byte) {
  HistoryPos pos = history_append(byte);
  return context_child(context_at(0), pos);
}

// Builds the context of the string that starts at start, through the same
// child steps the coding step takes. A context is extended only once it has
// seen two symbols; a record without statistics shows the last_symbol an
// earlier occupant left, so setting it stands for such a leftover.
inline ContextRecord* grow_context(HistoryPos start, uint16_t order) {
  ContextRecord* context = context_at(0);
  for (uint16_t i = 0; i < order; i++) {
    if (context->order != 0 && context->count_slot == NO_SLOT && context->last_symbol == 0) context->last_symbol = 1;
    context = context_child(context, start + i);
  }
  return context;
}

// One context learns the byte at pos, as the update after a coded byte does.
inline void learn(ContextRecord* context, HistoryPos pos) {
  touch_context(context);
  stats_update(history_byte(pos), pos);
}

// Walks the whole model and lists what contradicts its invariants: tree shape
// and terminal keys, strings against the history, suffix links against
// dependents, references against the chunk queues, pool slots, and the touch
// tracking being idle. Empty when all is well; stops listing after a few.
inline std::vector<std::string> model_faults() {
  std::vector<std::string> faults;
  auto fault = [&faults](const std::string& text) {
    if (faults.size() < 20) faults.push_back(text);
  };
  const int32_t used = contexts.records_used;
  std::vector<const TreeNode*> bound(size_t(used), nullptr);

  struct Visit {
    const TreeNode* node;
    uint32_t depth;   // bytes matched above this node's level
    int32_t low;      // keys of this level's subtree lie strictly between low and high
    int32_t high;
    bool level_root;
    int32_t key_above;  // key of the byte node whose eq this level hangs at, or -1
  };
  std::vector<Visit> stack;
  std::string path;
  if (root_node() == nullptr) fault("tree_root is null");
  if (root_node() != nullptr) stack.push_back({root_node(), 0, -1, 256, true, -1});
  if (root_node() != nullptr && parent_of(root_node()) != nullptr) fault("tree_root has a parent");
  while (!stack.empty()) {
    Visit visit = stack.back();
    stack.pop_back();
    const TreeNode* node = visit.node;
    // Every link down is mirrored by the parent link back up.
    for (const TreeNode* child : {hi_of(node), node->key >= 0 ? lo_of(node) : nullptr, node->key >= 0 ? eq_of(node) : nullptr}) {
      if (child != nullptr && parent_of(child) != node) fault("a node's parent is not the node that links to it");
    }
    path.resize(visit.depth);
    if (visit.key_above >= 0) path[visit.depth - 1] = char(visit.key_above);
    if (node->key < 0) {
      if (!visit.level_root) fault("terminal below the root of its level at depth " + std::to_string(visit.depth));
      if (hi_of(node) != nullptr) stack.push_back({hi_of(node), visit.depth, -1, 256, false, -1});
      if (node->key == TERMINAL_UNBOUND) {
        fault("unbound terminal at depth " + std::to_string(visit.depth));
        continue;
      }
      ContextIndex index = index_of_terminal(node);
      if (index < 0 || index >= used) {
        fault("terminal key " + std::to_string(node->key) + " outside the used records");
        continue;
      }
      if (bound[size_t(index)] != nullptr) fault("record " + std::to_string(index) + " has two terminals");
      bound[size_t(index)] = node;
      const ContextRecord* record = context_at(index);
      if (terminal_of(record) != node) fault("record " + std::to_string(index) + " does not point back to its terminal");
      if (record->order != visit.depth) {
        fault("record " + std::to_string(index) + " has order " + std::to_string(record->order) + " at depth " +
              std::to_string(visit.depth));
        continue;
      }
      if (visit.depth > 0 && (node->eq.pos >= history.length || node->eq.pos + visit.depth > history.length)) {
        fault("record " + std::to_string(index) + " starts outside the history");
        continue;
      }
      if (history_string(node->eq.pos, visit.depth) != path)
        fault("record " + std::to_string(index) + " string at its position differs from its path");
      continue;
    }
    if (node->key > 255 || node->key <= visit.low || node->key >= visit.high)
      fault("byte node key " + std::to_string(node->key) + " out of order in its level");
    if (eq_of(node) == nullptr) fault("byte node leading nowhere at depth " + std::to_string(visit.depth));
    if (lo_of(node) != nullptr) stack.push_back({lo_of(node), visit.depth, visit.low, node->key, false, -1});
    if (hi_of(node) != nullptr) stack.push_back({hi_of(node), visit.depth, node->key, visit.high, false, -1});
    if (eq_of(node) != nullptr) stack.push_back({eq_of(node), visit.depth + 1, -1, 256, true, node->key});
  }

  for (int32_t i = 0; i < used; i++) {
    if (bound[size_t(i)] == nullptr) fault("record " + std::to_string(i) + " is in use but not in the tree");
  }
  if (!faults.empty()) return faults;

  const ContextRecord* root_record = context_at(0);
  if (root_record->order != 0 || terminal_of(root_record) != root_node() || root_node()->key != terminal_key(0))
    fault("record 0 is not the root context");
  if (root_record->suffix != NO_CONTEXT) fault("the root context has a suffix link");

  // Suffix links and dependents, both ways.
  for (int32_t i = 0; i < used; i++) {
    const ContextRecord* record = context_at(i);
    const ContextRecord* suffix = context_cached_suffix(record);
    if (suffix != nullptr) {
      ContextIndex s = context_index_of(suffix);
      if (record->order == 0 || s < 0 || s >= used) {
        fault("record " + std::to_string(i) + " links outside the used records");
        continue;
      }
      if (suffix->order + 1 != record->order ||
          history_string(terminal_of(suffix)->eq.pos, suffix->order) !=
              history_string(terminal_of(record)->eq.pos + 1, suffix->order))
        fault("record " + std::to_string(i) + " links to " + std::to_string(s) + ", which is not its suffix");
      int listed = 0;
      for (ContextIndex d : dependents_of(suffix)) listed += d == i;
      if (listed != 1)
        fault("record " + std::to_string(i) + " is listed " + std::to_string(listed) + " times by its suffix " +
              std::to_string(s));
    }
    for (ContextIndex d : dependents_of(record)) {
      if (d < 0 || d >= used || context_cached_suffix(context_at(d)) != record)
        fault("record " + std::to_string(i) + " lists dependent " + std::to_string(d) + ", which does not link to it");
    }
  }

  // References: one per context of order 1 or more, in the queue of the chunk
  // holding its start, and the context's ref is that node.
  std::vector<int> references(size_t(used), 0);
  for (uint32_t chunk = 0; chunk < history.chunk_count; chunk++) {
    const RefQueue& queue = history.chunks[chunk].refs;
    if (queue.stash != REF_NONE) fault("chunk " + std::to_string(chunk) + " still holds a stashed reference");
    RefIndex previous = NO_REF;
    for (RefIndex index = queue.head; index != NO_REF; index = ref_node(index)->next) {
      const RefNode* node = ref_node(index);
      if (node->prev != previous) fault("chunk " + std::to_string(chunk) + " queue has a broken prev link");
      previous = index;
      int32_t value = node->value;
      if (value < 0 || value >= used) {
        fault("chunk " + std::to_string(chunk) + " queue holds " + std::to_string(value));
        continue;
      }
      references[size_t(value)]++;
      const ContextRecord* record = context_at(value);
      if (record->ref != index) fault("record " + std::to_string(value) + " does not hold its queue node");
      if (history_chunk_of(terminal_of(record)->eq.pos) != chunk)
        fault("record " + std::to_string(value) + " is queued in chunk " + std::to_string(chunk) +
              " but starts in chunk " + std::to_string(history_chunk_of(terminal_of(record)->eq.pos)));
    }
    if (queue.tail != previous) fault("chunk " + std::to_string(chunk) + " queue tail is not its last node");
  }
  for (int32_t i = 0; i < used; i++) {
    int wanted = context_at(i)->order == 0 ? 0 : 1;
    if (references[size_t(i)] != wanted)
      fault("record " + std::to_string(i) + " has " + std::to_string(references[size_t(i)]) + " references");
  }

  // Pool slots: each array of a context with statistics in a slot of its own,
  // and every slot either owned or on the free map.
  auto check_pools = [&](SlotPool* pools, int pool_count, const char* family, bool masks) {
    std::vector<std::vector<int>> owners(static_cast<size_t>(pool_count));
    for (int k = 0; k < pool_count; k++) owners[size_t(k)].assign(size_t(pools[k].slot_count), 0);
    auto own = [&](const ContextRecord* record, const std::string& who) {
      int k = masks ? record->last_group : record->last_symbol;
      int32_t slot = masks ? record->mask_slot : record->count_slot;
      if (slot < 0 || slot >= pools[k].slot_count) {
        fault(who + " holds slot " + std::to_string(slot) + " outside " + family + "[" + std::to_string(k) + "]");
        return;
      }
      owners[size_t(k)][size_t(slot)]++;
    };
    own(&order_minus_one, "the order -1 context");
    for (int32_t i = 0; i < used; i++) {
      if (context_has_stats(context_at(i))) own(context_at(i), "record " + std::to_string(i));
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
  check_pools(mask_pools, GROUPS, "mask_pools", true);
  check_pools(count_pools, SYMBOLS, "count_pools", false);

  if (touched_queue.count != 0) fault("touched queue not empty");
  for (int32_t word = 0; word < TOUCHED_WORDS; word++) {
    if (touched_bits[word] != 0) fault("touched bits set in word " + std::to_string(word));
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
