#include "model/context_tree.h"

#include <cassert>
#include <cstring>

#include "model/memory.h"
#include "stream/failure.h"

namespace {

constexpr NodeIndex FIRST_CAPACITY = 8192;

constexpr int EDGE_FIRST_BITS = 10;

[[noreturn]] void trie_out_of_memory() { run_fail(KELM_OUT_OF_MEMORY, "Failure allocating memory!"); }

NodeIndex node_take(Run* run) {
  NodeIndex index =
      memory_take_node<TrieNode, &TrieNode::parent>(run, &run->trie_store, &run->trie_nodes, MEMORY_TREE_NODES, FIRST_CAPACITY);
  if (index == NO_NODE) trie_out_of_memory();
  return index;
}

void node_give_back(Run* run, NodeIndex index) { memory_give_back_node<TrieNode, &TrieNode::parent>(&run->trie_store, run->trie_nodes, index); }

uint32_t edge_home(Run* run, NodeIndex parent, uint8_t byte) {
  uint64_t key = uint64_t(parent) << 8 | byte;
  return uint32_t((key * 0x9E3779B97F4A7C15ull) >> run->edges.shift);
}

// The entry holding the edge, or the free entry where it would go.
TrieEdge* edge_find(Run* run, NodeIndex parent, uint8_t byte) {
  for (uint32_t slot = edge_home(run, parent, byte);; slot = (slot + 1) & run->edges.mask) {
    TrieEdge* edge = &run->edges.entries[slot];
    if (edge->parent == NO_NODE || (edge->parent == parent && edge->byte == byte)) return edge;
  }
}

void edges_allocate(Run* run, int bits) {
  size_t size = size_t(1) << bits;
  auto* entries = static_cast<TrieEdge*>(memory_alloc(run, MEMORY_TREE_NODES, size * sizeof(TrieEdge)));
  if (entries == nullptr) trie_out_of_memory();
  memset(entries, 0, size * sizeof(TrieEdge));
  run->edges.entries = entries;
  run->edges.mask = uint32_t(size - 1);
  run->edges.shift = 64 - bits;
}

// Doubles the table once it is 60% full, which keeps the probes short.
void edges_make_room(Run* run) {
  uint32_t size = run->edges.entries == nullptr ? 0 : run->edges.mask + 1;
  if (size != 0 && uint64_t(run->edges.count + 1) * 5 <= uint64_t(size) * 3) return;
  TrieEdge* old = run->edges.entries;
  int bits = size == 0 ? EDGE_FIRST_BITS : 64 - run->edges.shift + 1;
  edges_allocate(run, bits);
  for (uint32_t slot = 0; slot < size; slot++) {
    if (old[slot].parent != NO_NODE) *edge_find(run, old[slot].parent, old[slot].byte) = old[slot];
  }
  memory_free(old);
}

// Closes the gap a removed entry leaves: the entries after it that may sit
// there move up, so that every probe still meets its edge before a free entry.
void edge_delete(Run* run, TrieEdge* edge) {
  uint32_t hole = uint32_t(edge - run->edges.entries);
  for (uint32_t slot = (hole + 1) & run->edges.mask;; slot = (slot + 1) & run->edges.mask) {
    TrieEdge* next = &run->edges.entries[slot];
    if (next->parent == NO_NODE) break;
    uint32_t home = edge_home(run, next->parent, next->byte);
    if (((slot - home) & run->edges.mask) >= ((slot - hole) & run->edges.mask)) {
      run->edges.entries[hole] = *next;
      hole = slot;
    }
  }
  run->edges.entries[hole].parent = NO_NODE;
  run->edges.count--;
}

NodeIndex node_make(Run* run, NodeIndex parent, uint8_t byte) {
  NodeIndex index = node_take(run);
  *trie_node(run, index) = TrieNode{parent, NO_CONTEXT, 0, byte};
  return index;
}

// The child by a byte, made if missing.
NodeIndex trie_step(Run* run, NodeIndex parent, uint8_t byte) {
  if (run->edges.entries == nullptr) edges_make_room(run);
  TrieEdge* edge = edge_find(run, parent, byte);
  if (edge->parent != NO_NODE) return edge->child;
  edges_make_room(run);
  edge = edge_find(run, parent, byte);
  NodeIndex child = node_make(run, parent, byte);
  *edge = TrieEdge{parent, child, NO_CONTEXT, byte};
  run->edges.count++;
  trie_node(run, parent)->children++;
  return child;
}

void trie_bind(Run* run, NodeIndex index, ContextIndex context) {
  TrieNode* node = trie_node(run, index);
  node->context = context;
  if (node->parent != NO_NODE) edge_find(run, node->parent, node->byte)->context = context;
}

}  // namespace

void tree_reset(Run* run) {
  memory_free(run->trie_nodes);
  run->trie_nodes = nullptr;
  run->trie_store = NodeStore{};
  memory_free(run->edges.entries);
  run->edges = TrieEdgeTable{};
}

uint32_t trie_edge_count(Run* run) { return run->edges.count; }
uint32_t trie_edge_capacity(Run* run) { return run->edges.entries == nullptr ? 0 : run->edges.mask + 1; }
const TrieEdge* trie_edge_at(Run* run, uint32_t slot) { return &run->edges.entries[slot]; }
uint32_t trie_edge_home(Run* run, NodeIndex parent, uint8_t byte) { return edge_home(run, parent, byte); }
NodeIndex trie_node_limit(Run* run) { return run->trie_store.next_fresh; }
NodeIndex trie_free_list(Run* run) { return run->trie_store.free_list; }

NodeIndex trie_find_or_insert(Run* run, NodeIndex from, HistoryPos pos, uint32_t n) {
  NodeIndex node = from;
  for (; n > 0; n--, pos++) node = trie_step(run, node, history_byte(run, pos));
  if (trie_node(run, node)->context == NO_CONTEXT) trie_node(run, node)->context = TRIE_PENDING;
  return node;
}

NodeIndex trie_child(Run* run, NodeIndex parent, uint8_t byte) {
  if (run->edges.entries == nullptr) return NO_NODE;
  TrieEdge* edge = edge_find(run, parent, byte);
  return edge->parent != NO_NODE ? edge->child : NO_NODE;
}

void context_prefetch_children(Run* run, const ContextRecord* context, uint8_t byte) {
  const TrieEdge* entries = run->edges.entries;
  if (entries == nullptr) return;
  for (;;) {
    // A guess needs no full probe: the edge's home entry and the one after
    // hold almost every edge.
    NodeIndex parent = context->node;
    uint32_t slot = edge_home(run, parent, byte);
    const TrieEdge* edge = &entries[slot];
    if (edge->parent != parent || edge->byte != byte) edge = &entries[(slot + 1) & run->edges.mask];
    if (edge->parent == parent && edge->byte == byte && edge->context >= 0) {
      __builtin_prefetch(context_at(run, edge->context));
    }
    if (context->order == 0) return;
    context = context_cached_suffix(run, context);
    if (context == nullptr) return;
  }
}

ContextIndex trie_child_context(Run* run, NodeIndex parent, uint8_t byte) {
  if (run->edges.entries == nullptr) return NO_CONTEXT;
  TrieEdge* edge = edge_find(run, parent, byte);
  return edge->parent != NO_NODE ? edge->context : NO_CONTEXT;
}

void trie_prefetch_removal(Run* run, NodeIndex index) {
  if (run->edges.entries == nullptr || index == NO_NODE || index >= run->trie_store.next_fresh) return;
  const TrieNode* node = trie_node(run, index);
  if (node->parent == NO_NODE) return;
  __builtin_prefetch(&run->edges.entries[edge_home(run, node->parent, node->byte)]);
  __builtin_prefetch(trie_node(run, node->parent));
}

void trie_remove(Run* run, NodeIndex index) {
  TrieNode* node = trie_node(run, index);
  assert(node->context >= 0 && index != TRIE_ROOT);
  if (node->children != 0) {
    trie_bind(run, index, NO_CONTEXT);
    return;
  }
  node->context = NO_CONTEXT;
  // Nodes with nothing left below them go, bottom-up.
  while (index != TRIE_ROOT && node->children == 0 && node->context == NO_CONTEXT) {
    NodeIndex parent = node->parent;
    edge_delete(run, edge_find(run, parent, node->byte));
    node_give_back(run, index);
    index = parent;
    node = trie_node(run, index);
    node->children--;
  }
}

ContextRecord* context_bind(Run* run, NodeIndex node, HistoryPos start, uint16_t order) {
  assert(trie_node(run, node)->context == TRIE_PENDING);
  ContextRecord* record = context_alloc(run);
  ContextIndex index = context_index_of(run, record);
  // After the allocation: an eviction moves edges in the table.
  trie_bind(run, node, index);
  record->node = node;
  record->start = start;
  record->order = order;
  if (order != 0) record->ref = history_add_ref(run, start, index);
  return record;
}

ContextRecord* context_root(Run* run) {
  if (run->trie_store.next_fresh == 0) {
    NodeIndex root = node_make(run, NO_NODE, 0);
    assert(root == TRIE_ROOT);
    trie_node(run, root)->context = TRIE_PENDING;
    return context_bind(run, root, 0, 0);
  }
  return context_at(run, trie_node(run, TRIE_ROOT)->context);
}

// The context a node is bound to, made for it if it is still pending.
static ContextRecord* context_of_node(Run* run, NodeIndex node, HistoryPos start, uint16_t order) {
  ContextIndex found = trie_node(run, node)->context;
  return found >= 0 ? context_at(run, found) : context_bind(run, node, start, order);
}

// The cached suffix of the context this one extends by its last byte (its
// node's parent), if that context exists and its link still holds.
static ContextRecord* parent_cached_suffix(Run* run, const ContextRecord* context) {
  ContextIndex up = trie_node(run, trie_node(run, context->node)->parent)->context;
  return up >= 0 ? context_cached_suffix(run, context_at(run, up)) : nullptr;
}

ContextRecord* context_suffix_lookup(Run* run, ContextRecord* context) {
  // The order -1 context is told by identity: its order field holds the same
  // value as MAX_ORDER, and an order-65535 context does take a suffix.
  assert(context != &run->order_minus_one && context->order >= 1);
  HistoryPos start = context->start;
  ContextIndex index = context_index_of(run, context);
  uint16_t order = context->order;
  // Keeps this context from being the one eviction the lookup may cause.
  int stashed = history_stash_ref(run, start, index);
  // The suffix extends the suffix of this context's parent by this
  // context's last byte: one step instead of the whole string. That suffix
  // is the one remembered when this context was made or, once that record
  // has gone to another context, the parent's own link if it was looked up
  // again since; failing both, the whole string is walked from the root.
  const SuffixParent* parent = &run->suffix_parents[index];
  ContextRecord* below = nullptr;
  if (context_hint_holds(run, parent->index, parent->generation)) {
    below = context_at(run, parent->index);
  } else if (order >= 2) {
    below = parent_cached_suffix(run, context);
  }
  NodeIndex node;
  if (below != nullptr) {
    assert(below->order + 2u == order);
    node = trie_find_or_insert(run, below->node, start + order - 1u, 1);
  } else {
    node = trie_find_or_insert(run, TRIE_ROOT, start + 1, order - 1u);
  }
  ContextRecord* suffix = context_of_node(run, node, start + 1, uint16_t(order - 1));
  if (stashed) context->ref = history_restore_ref(run, start);
  context->suffix = context_index_of(run, suffix);
  context->suffix_generation = suffix->generation;
  return suffix;
}

ContextRecord* context_child(Run* run, ContextRecord* context, HistoryPos pos) {
  while (context->order != 0 && context->last_symbol == 0) context = context_suffix(run, context);
  // An order-65535 context cannot grow: its child would wrap to order 0.
  // Both programs extend its suffix instead, which ends at the same byte.
  if (context->order == MAX_ORDER) context = context_suffix(run, context);
  uint16_t order = context->order;
  uint8_t byte = history_byte(run, pos);
  if (context->child_byte == byte && context_hint_holds(run, context->child, context->child_generation)) {
    return context_at(run, context->child);
  }
  ContextRecord* child;
  ContextIndex found = trie_child_context(run, context->node, byte);
  if (found >= 0) {
    child = context_at(run, found);
  } else {
    NodeIndex node = trie_find_or_insert(run, context->node, pos, 1);
    // Taken before the new record is made: making it may evict this context.
    ContextRecord* suffix = order != 0 ? context_cached_suffix(run, context) : nullptr;
    SuffixParent parent{NO_CONTEXT, 0};
    if (suffix != nullptr) parent = SuffixParent{context_index_of(run, suffix), suffix->generation};
    uint32_t generation = context->generation;
    child = context_bind(run, node, pos - order, uint16_t(order + 1));
    run->suffix_parents[context_index_of(run, child)] = parent;
    if (context->generation != generation) return child;
  }
  context->child = context_index_of(run, child);
  context->child_generation = child->generation;
  context->child_byte = byte;
  return child;
}
