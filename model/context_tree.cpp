#include "model/context_tree.h"

#include <cassert>
#include <cstring>

#include "model/memory.h"
#include "programs/console.h"

TrieNode* trie_nodes;

namespace {

constexpr NodeIndex FIRST_CAPACITY = 8192;

NodeStore store;  // of trie_nodes, given-back nodes linked through parent

struct EdgeTable {
  TrieEdge* entries;
  uint32_t mask;  // entries - 1, a power of two less one
  int shift;      // 64 - log2(entries)
  uint32_t count;
};

EdgeTable edges;

constexpr int EDGE_FIRST_BITS = 10;

[[noreturn]] void trie_out_of_memory() { fatal_error("Failure allocating memory!\n"); }

NodeIndex node_take() {
  NodeIndex index =
      memory_take_node<TrieNode, &TrieNode::parent>(&store, &trie_nodes, MEMORY_TREE_NODES, FIRST_CAPACITY);
  if (index == NO_NODE) trie_out_of_memory();
  return index;
}

void node_give_back(NodeIndex index) { memory_give_back_node<TrieNode, &TrieNode::parent>(&store, trie_nodes, index); }

uint32_t edge_home(NodeIndex parent, uint8_t byte) {
  uint64_t key = uint64_t(parent) << 8 | byte;
  return uint32_t((key * 0x9E3779B97F4A7C15ull) >> edges.shift);
}

// The entry holding the edge, or the free entry where it would go.
TrieEdge* edge_find(NodeIndex parent, uint8_t byte) {
  for (uint32_t slot = edge_home(parent, byte);; slot = (slot + 1) & edges.mask) {
    TrieEdge* edge = &edges.entries[slot];
    if (edge->parent == NO_NODE || (edge->parent == parent && edge->byte == byte)) return edge;
  }
}

void edges_allocate(int bits) {
  size_t size = size_t(1) << bits;
  auto* entries = static_cast<TrieEdge*>(memory_alloc(MEMORY_TREE_NODES, size * sizeof(TrieEdge)));
  if (entries == nullptr) trie_out_of_memory();
  memset(entries, 0, size * sizeof(TrieEdge));
  edges.entries = entries;
  edges.mask = uint32_t(size - 1);
  edges.shift = 64 - bits;
}

// Doubles the table once it is 60% full, which keeps the probes short.
void edges_make_room() {
  uint32_t size = edges.entries == nullptr ? 0 : edges.mask + 1;
  if (size != 0 && uint64_t(edges.count + 1) * 5 <= uint64_t(size) * 3) return;
  TrieEdge* old = edges.entries;
  int bits = size == 0 ? EDGE_FIRST_BITS : 64 - edges.shift + 1;
  edges_allocate(bits);
  for (uint32_t slot = 0; slot < size; slot++) {
    if (old[slot].parent != NO_NODE) *edge_find(old[slot].parent, old[slot].byte) = old[slot];
  }
  memory_free(old);
}

// Closes the gap a removed entry leaves: the entries after it that may sit
// there move up, so that every probe still meets its edge before a free entry.
void edge_delete(TrieEdge* edge) {
  uint32_t hole = uint32_t(edge - edges.entries);
  for (uint32_t slot = (hole + 1) & edges.mask;; slot = (slot + 1) & edges.mask) {
    TrieEdge* next = &edges.entries[slot];
    if (next->parent == NO_NODE) break;
    uint32_t home = edge_home(next->parent, next->byte);
    if (((slot - home) & edges.mask) >= ((slot - hole) & edges.mask)) {
      edges.entries[hole] = *next;
      hole = slot;
    }
  }
  edges.entries[hole].parent = NO_NODE;
  edges.count--;
}

NodeIndex node_make(NodeIndex parent, uint8_t byte) {
  NodeIndex index = node_take();
  *trie_node(index) = TrieNode{parent, NO_CONTEXT, 0, byte};
  return index;
}

// The child by a byte, made if missing.
NodeIndex trie_step(NodeIndex parent, uint8_t byte) {
  if (edges.entries == nullptr) edges_make_room();
  TrieEdge* edge = edge_find(parent, byte);
  if (edge->parent != NO_NODE) return edge->child;
  edges_make_room();
  edge = edge_find(parent, byte);
  NodeIndex child = node_make(parent, byte);
  *edge = TrieEdge{parent, child, NO_CONTEXT, byte};
  edges.count++;
  trie_node(parent)->children++;
  return child;
}

void trie_bind(NodeIndex index, ContextIndex context) {
  TrieNode* node = trie_node(index);
  node->context = context;
  if (node->parent != NO_NODE) edge_find(node->parent, node->byte)->context = context;
}

}  // namespace

void tree_reset() {
  memory_free(trie_nodes);
  trie_nodes = nullptr;
  store = NodeStore{};
  memory_free(edges.entries);
  edges = EdgeTable{};
}

uint32_t trie_edge_count() { return edges.count; }
uint32_t trie_edge_capacity() { return edges.entries == nullptr ? 0 : edges.mask + 1; }
const TrieEdge* trie_edge_at(uint32_t slot) { return &edges.entries[slot]; }
uint32_t trie_edge_home(NodeIndex parent, uint8_t byte) { return edge_home(parent, byte); }
NodeIndex trie_node_limit() { return store.next_fresh; }
NodeIndex trie_free_list() { return store.free_list; }

NodeIndex trie_find_or_insert(NodeIndex from, HistoryPos pos, uint32_t n) {
  NodeIndex node = from;
  for (; n > 0; n--, pos++) node = trie_step(node, history_byte(pos));
  if (trie_node(node)->context == NO_CONTEXT) trie_node(node)->context = TRIE_PENDING;
  return node;
}

NodeIndex trie_child(NodeIndex parent, uint8_t byte) {
  if (edges.entries == nullptr) return NO_NODE;
  TrieEdge* edge = edge_find(parent, byte);
  return edge->parent != NO_NODE ? edge->child : NO_NODE;
}

void context_prefetch_children(const ContextRecord* context, uint8_t byte) {
  const TrieEdge* entries = edges.entries;
  if (entries == nullptr) return;
  for (;;) {
    // A guess needs no full probe: the edge's home entry and the one after
    // hold almost every edge.
    NodeIndex parent = context->node;
    uint32_t slot = edge_home(parent, byte);
    const TrieEdge* edge = &entries[slot];
    if (edge->parent != parent || edge->byte != byte) edge = &entries[(slot + 1) & edges.mask];
    if (edge->parent == parent && edge->byte == byte && edge->context >= 0) {
      __builtin_prefetch(context_at(edge->context));
    }
    if (context->order == 0) return;
    context = context_cached_suffix(context);
    if (context == nullptr) return;
  }
}

ContextIndex trie_child_context(NodeIndex parent, uint8_t byte) {
  if (edges.entries == nullptr) return NO_CONTEXT;
  TrieEdge* edge = edge_find(parent, byte);
  return edge->parent != NO_NODE ? edge->context : NO_CONTEXT;
}

void trie_prefetch_removal(NodeIndex index) {
  if (edges.entries == nullptr || index == NO_NODE || index >= store.next_fresh) return;
  const TrieNode* node = trie_node(index);
  if (node->parent == NO_NODE) return;
  __builtin_prefetch(&edges.entries[edge_home(node->parent, node->byte)]);
  __builtin_prefetch(trie_node(node->parent));
}

void trie_remove(NodeIndex index) {
  TrieNode* node = trie_node(index);
  assert(node->context >= 0 && index != TRIE_ROOT);
  if (node->children != 0) {
    trie_bind(index, NO_CONTEXT);
    return;
  }
  node->context = NO_CONTEXT;
  // Nodes with nothing left below them go, bottom-up.
  while (index != TRIE_ROOT && node->children == 0 && node->context == NO_CONTEXT) {
    NodeIndex parent = node->parent;
    edge_delete(edge_find(parent, node->byte));
    node_give_back(index);
    index = parent;
    node = trie_node(index);
    node->children--;
  }
}

ContextRecord* context_bind(NodeIndex node, HistoryPos start, uint16_t order) {
  assert(trie_node(node)->context == TRIE_PENDING);
  ContextRecord* record = context_alloc();
  ContextIndex index = context_index_of(record);
  // After the allocation: an eviction moves edges in the table.
  trie_bind(node, index);
  record->node = node;
  record->start = start;
  record->order = order;
  if (order != 0) record->ref = history_add_ref(start, index);
  return record;
}

ContextRecord* context_root() {
  if (store.next_fresh == 0) {
    NodeIndex root = node_make(NO_NODE, 0);
    assert(root == TRIE_ROOT);
    trie_node(root)->context = TRIE_PENDING;
    return context_bind(root, 0, 0);
  }
  return context_at(trie_node(TRIE_ROOT)->context);
}

// The context a node is bound to, made for it if it is still pending.
static ContextRecord* context_of_node(NodeIndex node, HistoryPos start, uint16_t order) {
  ContextIndex found = trie_node(node)->context;
  return found >= 0 ? context_at(found) : context_bind(node, start, order);
}

// The cached suffix of the context this one extends by its last byte (its
// node's parent), if that context exists and its link still holds.
static ContextRecord* parent_cached_suffix(const ContextRecord* context) {
  ContextIndex up = trie_node(trie_node(context->node)->parent)->context;
  return up >= 0 ? context_cached_suffix(context_at(up)) : nullptr;
}

ContextRecord* context_suffix_lookup(ContextRecord* context) {
  // The order -1 context is told by identity: its order field holds the same
  // value as MAX_ORDER, and an order-65535 context does take a suffix.
  assert(context != &order_minus_one && context->order >= 1);
  HistoryPos start = context->start;
  ContextIndex index = context_index_of(context);
  uint16_t order = context->order;
  // Keeps this context from being the one eviction the lookup may cause.
  int stashed = history_stash_ref(start, index);
  // The suffix extends the suffix of this context's parent by this
  // context's last byte: one step instead of the whole string. That suffix
  // is the one remembered when this context was made or, once that record
  // has gone to another context, the parent's own link if it was looked up
  // again since; failing both, the whole string is walked from the root.
  const SuffixParent* parent = &suffix_parents[index];
  ContextRecord* below = nullptr;
  if (context_hint_holds(parent->index, parent->generation)) {
    below = context_at(parent->index);
  } else if (order >= 2) {
    below = parent_cached_suffix(context);
  }
  NodeIndex node;
  if (below != nullptr) {
    assert(below->order + 2u == order);
    node = trie_find_or_insert(below->node, start + order - 1u, 1);
  } else {
    node = trie_find_or_insert(TRIE_ROOT, start + 1, order - 1u);
  }
  ContextRecord* suffix = context_of_node(node, start + 1, uint16_t(order - 1));
  if (stashed) context->ref = history_restore_ref(start);
  context->suffix = context_index_of(suffix);
  context->suffix_generation = suffix->generation;
  return suffix;
}

ContextRecord* context_child(ContextRecord* context, HistoryPos pos) {
  while (context->order != 0 && context->last_symbol == 0) context = context_suffix(context);
  // An order-65535 context cannot grow: its child would wrap to order 0.
  // Both programs extend its suffix instead, which ends at the same byte.
  if (context->order == MAX_ORDER) context = context_suffix(context);
  uint16_t order = context->order;
  uint8_t byte = history_byte(pos);
  if (context->child_byte == byte && context_hint_holds(context->child, context->child_generation)) {
    return context_at(context->child);
  }
  ContextRecord* child;
  ContextIndex found = trie_child_context(context->node, byte);
  if (found >= 0) {
    child = context_at(found);
  } else {
    NodeIndex node = trie_find_or_insert(context->node, pos, 1);
    // Taken before the new record is made: making it may evict this context.
    ContextRecord* suffix = order != 0 ? context_cached_suffix(context) : nullptr;
    SuffixParent parent{NO_CONTEXT, 0};
    if (suffix != nullptr) parent = SuffixParent{context_index_of(suffix), suffix->generation};
    uint32_t generation = context->generation;
    child = context_bind(node, pos - order, uint16_t(order + 1));
    suffix_parents[context_index_of(child)] = parent;
    if (context->generation != generation) return child;
  }
  context->child = context_index_of(child);
  context->child_generation = child->generation;
  context->child_byte = byte;
  return child;
}
