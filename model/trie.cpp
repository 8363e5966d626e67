#include "model/trie.h"

#include <cassert>
#include <cstring>

#include "model/fetch_ahead.h"
#include "model/memory.h"

namespace kelm::inline internal {

static constexpr NodeIndex FIRST_CAPACITY = 8192;

static constexpr int EDGE_FIRST_BITS = 10;

static NodeIndex trie_node_take(Run* run) {
  NodeIndex index =
      memory_take_node<TrieNode, &TrieNode::parent>(run, &run->trie_store, &run->trie_nodes, MEMORY_TREE_NODES, FIRST_CAPACITY);
  if (index == NO_NODE) memory_fail(MEMORY_TREE_NODES);
  return index;
}

static void trie_node_give_back(Run* run, NodeIndex index) { memory_give_back_node<TrieNode, &TrieNode::parent>(&run->trie_store, run->trie_nodes, index); }

// The entry holding the edge, or the free entry where it would go.
static TrieEdge* trie_edge_find(Run* run, NodeIndex parent, uint8_t byte) {
  for (uint32_t slot = trie_edge_home(run, parent, byte);; slot = (slot + 1) & run->edges.mask) {
    TrieEdge* edge = &run->edges.entries[slot];
    if (edge->parent == NO_NODE || (edge->parent == parent && edge->byte == byte)) return edge;
  }
}

static void trie_edges_allocate(Run* run, int bits) {
  size_t size = size_t(1) << bits;
  auto* entries = static_cast<TrieEdge*>(memory_alloc(run, MEMORY_TREE_NODES, size * sizeof(TrieEdge)));
  if (entries == nullptr) memory_fail(MEMORY_TREE_NODES);
  memset(entries, 0, size * sizeof(TrieEdge));
  run->edges.entries = entries;
  run->edges.mask = uint32_t(size - 1);
  run->edges.shift = 64 - bits;
}

// Doubles the table once it is 60% full, which keeps the probes short.
// True when it did: every entry has moved.
static bool trie_edges_make_room(Run* run) {
  uint32_t size = run->edges.entries == nullptr ? 0 : run->edges.mask + 1;
  if (size != 0 && uint64_t(run->edges.count + 1) * 5 <= uint64_t(size) * 3) return false;
  TrieEdge* old = run->edges.entries;
  int bits = size == 0 ? EDGE_FIRST_BITS : 64 - run->edges.shift + 1;
  trie_edges_allocate(run, bits);
  for (uint32_t slot = 0; slot < size; slot++) {
    if (old[slot].parent != NO_NODE) *trie_edge_find(run, old[slot].parent, old[slot].byte) = old[slot];
  }
  memory_free(old);
  return true;
}

// Closes the gap a removed entry leaves: the entries after it that may sit
// there move up, so that every probe still meets its edge before a free entry.
static void trie_edge_delete(Run* run, TrieEdge* edge) {
  uint32_t hole = uint32_t(edge - run->edges.entries);
  for (uint32_t slot = (hole + 1) & run->edges.mask;; slot = (slot + 1) & run->edges.mask) {
    TrieEdge* next = &run->edges.entries[slot];
    if (next->parent == NO_NODE) break;
    uint32_t home = trie_edge_home(run, next->parent, next->byte);
    if (((slot - home) & run->edges.mask) >= ((slot - hole) & run->edges.mask)) {
      run->edges.entries[hole] = *next;
      hole = slot;
    }
  }
  run->edges.entries[hole].parent = NO_NODE;
  run->edges.count--;
}

static NodeIndex trie_node_make(Run* run, NodeIndex parent, uint8_t byte) {
  NodeIndex index = trie_node_take(run);
  *trie_node(run, index) = TrieNode{parent, NO_CONTEXT, 0, byte};
  return index;
}


TrieEdge* trie_step_edge(Run* run, NodeIndex parent, uint8_t byte) {
  if (run->edges.entries == nullptr) trie_edges_make_room(run);
  TrieEdge* edge = trie_edge_find(run, parent, byte);
  if (edge->parent != NO_NODE) return edge;
  // The free entry the probe ended at is where the edge goes, unless the
  // table grows first.
  if (trie_edges_make_room(run)) edge = trie_edge_find(run, parent, byte);
  NodeIndex child = trie_node_make(run, parent, byte);
  *edge = TrieEdge{parent, child, NO_CONTEXT, byte};
  run->edges.count++;
  trie_node(run, parent)->children++;
  return edge;
}

static NodeIndex trie_step(Run* run, NodeIndex parent, uint8_t byte) { return trie_step_edge(run, parent, byte)->child; }

void trie_clear(Run* run) {
  run->trie_store.free_list = NO_NODE;
  run->trie_store.next_fresh = 0;
  if (run->edges.entries == nullptr) return;
  // Clearing costs the table's size. One grown for a much larger model than
  // the last goes, and the next model grows its own from the first size.
  uint32_t size = run->edges.mask + 1;
  if (size > (uint32_t(1) << EDGE_FIRST_BITS) && uint64_t(run->edges.count) * 20 < uint64_t(size) * 3) {
    memory_free(run->edges.entries);
    run->edges = TrieEdgeTable{};
    return;
  }
  memset(run->edges.entries, 0, size_t(size) * sizeof(TrieEdge));
  run->edges.count = 0;
}

void trie_reset(Run* run) {
  memory_free(run->trie_nodes);
  run->trie_nodes = nullptr;
  run->trie_store = NodeStore{};
  memory_free(run->edges.entries);
  run->edges = TrieEdgeTable{};
}

uint32_t trie_edge_count(Run* run) { return run->edges.count; }
uint32_t trie_edge_capacity(Run* run) { return run->edges.entries == nullptr ? 0 : run->edges.mask + 1; }
const TrieEdge* trie_edge_at(Run* run, uint32_t slot) { return &run->edges.entries[slot]; }
NodeIndex trie_node_limit(Run* run) { return run->trie_store.next_fresh; }
NodeIndex trie_free_list(Run* run) { return run->trie_store.free_list; }

NodeIndex trie_make_root(Run* run) {
  NodeIndex root = trie_node_make(run, NO_NODE, 0);
  assert(root == TRIE_ROOT);
  trie_node(run, root)->context = TRIE_PENDING;
  return root;
}

static NodeIndex node_found(Run* run, NodeIndex node) {
  if (trie_node(run, node)->context == NO_CONTEXT) trie_node(run, node)->context = TRIE_PENDING;
  return node;
}

NodeIndex trie_find_or_insert(Run* run, NodeIndex from, HistoryPos pos, uint32_t n) {
  NodeIndex node = from;
  for (; n > 0; n--, pos++) node = trie_step(run, node, history_byte(run, pos));
  return node_found(run, node);
}

NodeIndex trie_find_or_insert_bytes(Run* run, NodeIndex from, const uint8_t* bytes, uint32_t n) {
  NodeIndex node = from;
  for (uint32_t i = 0; i < n; i++) node = trie_step(run, node, bytes[i]);
  return node_found(run, node);
}

void trie_spell(Run* run, NodeIndex node, uint32_t n, uint8_t* out) {
  for (uint32_t i = n; i > 0; i--) {
    const TrieNode* at = trie_node(run, node);
    assert(at->parent != NO_NODE);
    out[i - 1] = at->byte;
    node = at->parent;
  }
}

NodeIndex trie_child(Run* run, NodeIndex parent, uint8_t byte) {
  if (run->edges.entries == nullptr) return NO_NODE;
  TrieEdge* edge = trie_edge_find(run, parent, byte);
  return edge->parent != NO_NODE ? edge->child : NO_NODE;
}

ContextIndex trie_child_context(Run* run, NodeIndex parent, uint8_t byte) {
  if (run->edges.entries == nullptr) return NO_CONTEXT;
  TrieEdge* edge = trie_edge_find(run, parent, byte);
  return edge->parent != NO_NODE ? edge->context : NO_CONTEXT;
}

void trie_bind(Run* run, NodeIndex index, TrieEdge* edge, ContextIndex context) {
  TrieNode* node = trie_node(run, index);
  node->context = context;
  if (node->parent == NO_NODE) return;
  // A free entry keeps the child of the edge that left it, so both fields
  // are compared: the node's index is in no other edge while it lives.
  if (edge == nullptr || edge->parent == NO_NODE || edge->child != index) edge = trie_edge_find(run, node->parent, node->byte);
  edge->context = context;
}

void trie_prefetch_removal(Run* run, NodeIndex index) {
  if (run->edges.entries == nullptr || index == NO_NODE || index >= run->trie_store.next_fresh) return;
  const TrieNode* node = trie_node(run, index);
  if (node->parent == NO_NODE) return;
  fetch_line(&run->edges.entries[trie_edge_home(run, node->parent, node->byte)]);
  fetch_line(trie_node(run, node->parent));
}

void trie_remove(Run* run, NodeIndex index) {
  TrieNode* node = trie_node(run, index);
  assert(node->context >= 0 && index != TRIE_ROOT);
  if (node->children != 0) {
    trie_bind(run, index, nullptr, NO_CONTEXT);
    return;
  }
  node->context = NO_CONTEXT;
  // Nodes with nothing left below them go, bottom-up.
  while (index != TRIE_ROOT && node->children == 0 && node->context == NO_CONTEXT) {
    NodeIndex parent = node->parent;
    trie_edge_delete(run, trie_edge_find(run, parent, node->byte));
    trie_node_give_back(run, index);
    index = parent;
    node = trie_node(run, index);
    node->children--;
  }
}

}  // namespace kelm
