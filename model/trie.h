// The trie of the strings that are contexts: a node per string, found by
// its parent and last byte in one open-addressed edge table, each bound to
// the context record of its string, or about to be.
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/history.h"

namespace kelm::inline internal {

constexpr NodeIndex NO_NODE = 0;    // index 0 is never handed out
constexpr NodeIndex TRIE_ROOT = 1;  // the empty string, the root context's

// Found or made by a lookup and bound right after: it keeps its path alive
// through the eviction that binding may cause.
constexpr ContextIndex TRIE_PENDING = -2;

inline TrieNode* trie_node(Run* run, NodeIndex index) { return run->trie_nodes + index; }

// The slot a probe for the edge starts at. Only meaningful once the table
// exists.
inline uint32_t trie_edge_home(Run* run, NodeIndex parent, uint8_t byte) {
  uint64_t key = uint64_t(parent) << 8 | byte;
  return uint32_t((key * 0x9E3779B97F4A7C15ull) >> run->edges.shift);
}

// Whether the trie has no node yet, not even the root.
inline bool trie_is_empty(Run* run) { return run->trie_store.next_fresh == 0; }
// Makes the root node, pending, in an empty trie.
NodeIndex trie_make_root(Run* run);
// The node of `from`'s string extended by the n bytes at pos, made with every
// node missing on the way. A node without a context comes back pending.
NodeIndex trie_find_or_insert(Run* run, NodeIndex from, HistoryPos pos, uint32_t n);
// The same for n bytes held apart from the history.
NodeIndex trie_find_or_insert_bytes(Run* run, NodeIndex from, const uint8_t* bytes, uint32_t n);
// The last n bytes of a node's string, read up its path into out[0..n): n is
// at most the node's depth.
void trie_spell(Run* run, NodeIndex node, uint32_t n, uint8_t* out);
// The edge to the child of a node by a byte, the child made (unbound) if
// missing: the edge's context is the child's. It stays where it is until the
// table next changes.
TrieEdge* trie_step_edge(Run* run, NodeIndex parent, uint8_t byte);
// The child of a node by a byte without making anything: NO_NODE if absent.
NodeIndex trie_child(Run* run, NodeIndex parent, uint8_t byte);
// The context bound to that child, read from the edge: NO_CONTEXT if the
// child is absent or unbound.
ContextIndex trie_child_context(Run* run, NodeIndex parent, uint8_t byte);
// Binds a node to a context (or NO_CONTEXT), in the node and in the edge
// that leads to it. `edge` is where a lookup found that edge, or null: a
// removal since may have moved the edge, and it is then found again.
void trie_bind(Run* run, NodeIndex node, TrieEdge* edge, ContextIndex context);
// Starts fetching what removing the node would touch: the edge that leads to
// it and its parent. Reads only.
void trie_prefetch_removal(Run* run, NodeIndex node);
// Unbinds a context's node and takes out the nodes that then lead nowhere.
void trie_remove(Run* run, NodeIndex node);
// Edges in use and the table's size, for checks.
uint32_t trie_edge_count(Run* run);
uint32_t trie_edge_capacity(Run* run);
const TrieEdge* trie_edge_at(Run* run, uint32_t slot);
// The node store's extent, for checks: the indices from 1 below
// trie_node_limit() were handed out, and those given back are chained
// through parent from trie_free_list().
NodeIndex trie_node_limit(Run* run);
NodeIndex trie_free_list(Run* run);

// Empties the trie for a new model, keeping the node array and, unless it is
// far larger than the last model needed, the edge table.
void trie_clear(Run* run);
// Frees every node and the edge table.
void trie_reset(Run* run);

}  // namespace kelm
