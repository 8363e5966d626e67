// The three ways contexts come into being, each found in the trie by its
// string or made and bound there: the root, the suffix (one byte shorter)
// and the child (one byte longer); and the fetching ahead of the next
// byte's contexts.
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/fetch_ahead.h"
#include "model/history.h"
#include "model/trie.h"

namespace kelm::inline internal {

// Binds a node found or made by a lookup to a fresh record for the string of
// `order` bytes starting at `start`: the last step of every context creation.
// `edge` is the entry the lookup found the node's edge in, or null.
ContextRecord* context_bind(Run* run, NodeIndex node, TrieEdge* edge, HistoryPos start, uint16_t order);

ContextRecord* context_root(Run* run);
// Finds or creates the suffix and caches the link; the cached case below is
// what almost every call takes.
ContextRecord* context_suffix_lookup(Run* run, ContextRecord* context);
inline ContextRecord* context_suffix(Run* run, ContextRecord* context) {
  ContextRecord* cached = context_cached_suffix(run, context);
  return cached != nullptr ? cached : context_suffix_lookup(run, context);
}
ContextRecord* context_child(Run* run, ContextRecord* context, HistoryPos pos);
// The child of `parent` by a byte, as far as a guess can tell without a full
// probe: the edge's home entry and the one after hold almost every edge.
inline const TrieEdge* context_guess_child(Run* run, NodeIndex parent, uint8_t byte) {
  const TrieEdge* entries = run->edges.entries;
  uint32_t slot = trie_edge_home(run, parent, byte);
  const TrieEdge* edge = &entries[slot];
  if (edge->parent != parent || edge->byte != byte) edge = &entries[(slot + 1) & run->edges.mask];
  return edge->parent == parent && edge->byte == byte && edge->context >= 0 ? edge : nullptr;
}

// The next context of a walk that only fetches ahead, or null at its end.
// Such a walk needs no link to hold: one that names another record's
// context only fetches lines for nothing, and orders that must fall end it
// (the root's link names the root itself).
inline const ContextRecord* context_fetch_walk_next(Run* run, const ContextRecord* context) {
  const ContextRecord* below = context_at(run, context->suffix);
  return below->order < context->order ? below : nullptr;
}

// Starts fetching the records of the next byte's contexts: each context of
// the suffix chain extended by the byte just coded. Reads only.
inline void context_prefetch_children(Run* run, const ContextRecord* context, uint8_t byte) {
  if (run->edges.entries == nullptr) return;
  do {
    const TrieEdge* edge = context_guess_child(run, context->node, byte);
    if (edge != nullptr) fetch_line(context_at(run, edge->context));
    context = context_fetch_walk_next(run, context);
  } while (context != nullptr);
}

// The same where the byte after it is known (the compressor), which also
// fetches the edges the next step's children probe for it: a child's edge
// names its node, so they need not wait for its record.
inline void context_prefetch_children_ahead(Run* run, const ContextRecord* context, uint8_t byte, uint8_t next) {
  const TrieEdge* entries = run->edges.entries;
  if (entries == nullptr) return;
  do {
    const TrieEdge* edge = context_guess_child(run, context->node, byte);
    if (edge != nullptr) {
      fetch_line(context_at(run, edge->context));
      fetch_line(&entries[trie_edge_home(run, edge->child, next)]);
    }
    context = context_fetch_walk_next(run, context);
  } while (context != nullptr);
}

// Starts fetching the edges that the child fetch will probe for this byte,
// a byte's coding earlier, so that its probes find them loaded: the
// compressor knows the byte before coding it. Only where the step before
// could not ask for them by the child edges it found. Reads only.
void context_prefetch_edges(Run* run, const ContextRecord* context, uint8_t byte);
// The same for this context alone.
inline void context_prefetch_edge(Run* run, const ContextRecord* context, uint8_t byte) {
  if (run->edges.entries != nullptr) fetch_line(&run->edges.entries[trie_edge_home(run, context->node, byte)]);
}

}  // namespace kelm
