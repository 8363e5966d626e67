// The trie that finds contexts by their strings, read from the history, and
// the three ways contexts come into being: the root, the suffix (one byte
// shorter) and the child (one byte longer).
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/history.h"

// Nodes are addressed by 32-bit indices into an array kept for the run.
using NodeIndex = uint32_t;
constexpr NodeIndex NO_NODE = 0;    // index 0 is never handed out
constexpr NodeIndex TRIE_ROOT = 1;  // the empty string, the root context's

// A node per string that is a context, or a prefix of one: a node lives while
// it is bound to a context, about to be bound, or leads to a node that is.
struct TrieNode {
  NodeIndex parent;      // the string without its last byte; NO_NODE at the root
  ContextIndex context;  // NO_CONTEXT, TRIE_PENDING, or the bound context
  uint16_t children;
  uint8_t byte;  // the last byte of the string
};

static_assert(sizeof(TrieNode) == 12, "trie nodes are three 32-bit words");

// Found or made by a lookup and bound right after: it keeps its path alive
// through the eviction that binding may cause.
constexpr ContextIndex TRIE_PENDING = -2;

// The links from a node to its children, by byte, in one open-addressed
// table: finding a child is one probe instead of a search among its
// siblings. Each entry repeats the child's context, so that finding a
// child's context reads one entry.
struct TrieEdge {
  NodeIndex parent;  // NO_NODE in a free entry
  NodeIndex child;
  ContextIndex context;
  uint8_t byte;
};

static_assert(sizeof(TrieEdge) == 16, "four edges share a cache line");

// One array for the whole run, doubled when full.
extern TrieNode* trie_nodes;

inline TrieNode* trie_node(NodeIndex index) { return trie_nodes + index; }

// The node of `from`'s string extended by the n bytes at pos, made with every
// node missing on the way. A node without a context comes back pending.
NodeIndex trie_find_or_insert(NodeIndex from, HistoryPos pos, uint32_t n);
// The child of a node by a byte without making anything: NO_NODE if absent.
NodeIndex trie_child(NodeIndex parent, uint8_t byte);
// The context bound to that child, read from the edge: NO_CONTEXT if the
// child is absent or unbound.
ContextIndex trie_child_context(NodeIndex parent, uint8_t byte);
// Starts fetching what removing the node would touch: the edge that leads to
// it and its parent. Reads only.
void trie_prefetch_removal(NodeIndex node);
// Unbinds a context's node and takes out the nodes that then lead nowhere.
void trie_remove(NodeIndex node);
// Edges in use and the table's size, for checks.
uint32_t trie_edge_count();
uint32_t trie_edge_capacity();
const TrieEdge* trie_edge_at(uint32_t slot);
// The slot a probe for the edge starts at, for checks and for tests that
// need edges to collide. Only meaningful once the table exists.
uint32_t trie_edge_home(NodeIndex parent, uint8_t byte);
// The node store's extent, for checks: the indices from 1 below
// trie_node_limit() were handed out, and those given back are chained
// through parent from trie_free_list().
NodeIndex trie_node_limit();
NodeIndex trie_free_list();

// Binds a node found or made by a lookup to a fresh record for the string of
// `order` bytes starting at `start`: the last step of every context creation.
ContextRecord* context_bind(NodeIndex node, HistoryPos start, uint16_t order);

ContextRecord* context_root();
// Finds or creates the suffix and caches the link; the cached case below is
// what almost every call takes.
ContextRecord* context_suffix_lookup(ContextRecord* context);
inline ContextRecord* context_suffix(ContextRecord* context) {
  ContextRecord* cached = context_cached_suffix(context);
  return cached != nullptr ? cached : context_suffix_lookup(context);
}
ContextRecord* context_child(ContextRecord* context, HistoryPos pos);
// Starts fetching the records of the next byte's contexts: each context of
// the suffix chain extended by the byte just coded. Reads only.
void context_prefetch_children(const ContextRecord* context, uint8_t byte);

// Frees every node and the edge table, for a fresh run.
void tree_reset();
