// The three ways contexts come into being, each found in the trie by its
// string or made and bound there: the root, the suffix (one byte shorter)
// and the child (one byte longer); and the fetching ahead of the next
// byte's contexts.
#pragma once

#include <cstdint>

#include "model/context.h"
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
// Starts fetching the records of the next byte's contexts: each context of
// the suffix chain extended by the byte just coded. Reads only.
void context_prefetch_children(Run* run, const ContextRecord* context, uint8_t byte);
// The same where the byte after it is known (the compressor), which also
// fetches the edges the next step's children probe for it: a child's edge
// names its node, so they need not wait for its record.
void context_prefetch_children_ahead(Run* run, const ContextRecord* context, uint8_t byte, uint8_t next);
// Starts fetching the edges that the child fetch will probe for this byte,
// a byte's coding earlier, so that its probes find them loaded: the
// compressor knows the byte before coding it. Only where the step before
// could not ask for them by the child edges it found. Reads only.
void context_prefetch_edges(Run* run, const ContextRecord* context, uint8_t byte);
// The same for this context alone.
inline void context_prefetch_edge(Run* run, const ContextRecord* context, uint8_t byte) {
  if (run->edges.entries != nullptr) __builtin_prefetch(&run->edges.entries[trie_edge_home(run, context->node, byte)]);
}

}  // namespace kelm
