// The trie that finds contexts by their strings, read from the history, and
// the three ways contexts come into being: the root, the suffix (one byte
// shorter) and the child (one byte longer).
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/history.h"

constexpr NodeIndex NO_NODE = 0;    // index 0 is never handed out
constexpr NodeIndex TRIE_ROOT = 1;  // the empty string, the root context's

// Found or made by a lookup and bound right after: it keeps its path alive
// through the eviction that binding may cause.
constexpr ContextIndex TRIE_PENDING = -2;

inline TrieNode* trie_node(Run* run, NodeIndex index) { return run->trie_nodes + index; }

// The node of `from`'s string extended by the n bytes at pos, made with every
// node missing on the way. A node without a context comes back pending.
NodeIndex trie_find_or_insert(Run* run, NodeIndex from, HistoryPos pos, uint32_t n);
// The child of a node by a byte without making anything: NO_NODE if absent.
NodeIndex trie_child(Run* run, NodeIndex parent, uint8_t byte);
// The context bound to that child, read from the edge: NO_CONTEXT if the
// child is absent or unbound.
ContextIndex trie_child_context(Run* run, NodeIndex parent, uint8_t byte);
// Starts fetching what removing the node would touch: the edge that leads to
// it and its parent. Reads only.
void trie_prefetch_removal(Run* run, NodeIndex node);
// Unbinds a context's node and takes out the nodes that then lead nowhere.
void trie_remove(Run* run, NodeIndex node);
// Edges in use and the table's size, for checks.
uint32_t trie_edge_count(Run* run);
uint32_t trie_edge_capacity(Run* run);
const TrieEdge* trie_edge_at(Run* run, uint32_t slot);
// The slot a probe for the edge starts at, for checks and for tests that
// need edges to collide. Only meaningful once the table exists.
uint32_t trie_edge_home(Run* run, NodeIndex parent, uint8_t byte);
// The node store's extent, for checks: the indices from 1 below
// trie_node_limit() were handed out, and those given back are chained
// through parent from trie_free_list().
NodeIndex trie_node_limit(Run* run);
NodeIndex trie_free_list(Run* run);

// Binds a node found or made by a lookup to a fresh record for the string of
// `order` bytes starting at `start`: the last step of every context creation.
ContextRecord* context_bind(Run* run, NodeIndex node, HistoryPos start, uint16_t order);

ContextRecord* context_root(Run* run);
// Finds or creates the suffix and caches the link; the cached case below is
// what almost every call takes.
ContextRecord* context_suffix_lookup(Run* run, ContextRecord* context);
inline ContextRecord* context_suffix(Run* run, ContextRecord* context) {
  ContextRecord* cached = context_cached_suffix(run, context);
  return cached != nullptr ? cached : context_suffix_lookup(run, context);
}
ContextRecord* context_child(Run* run, ContextRecord* context, HistoryPos pos);
// Starts fetching the records of the next byte's contexts: each context of
// the suffix chain extended by the byte just coded. Reads only.
void context_prefetch_children(Run* run, const ContextRecord* context, uint8_t byte);

// Frees every node and the edge table, for a fresh run.
void tree_reset(Run* run);
