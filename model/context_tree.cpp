#include "model/context_tree.h"

#include <cassert>

#include "model/eviction.h"

namespace kelm::inline internal {

ContextRecord* context_bind(Run* run, NodeIndex node, TrieEdge* edge, HistoryPos start, uint16_t order) {
  assert(trie_node(run, node)->context == TRIE_PENDING);
  run->fetch_window_binds++;  // what decides whether the child fetch runs
  ContextRecord* record = eviction_take(run);
  ContextIndex index = context_index_of(run, record);
  // After the allocation: an eviction moves edges in the table.
  trie_bind(run, node, edge, index);
  record->node = node;
  record->start = start;
  record->order = order;
  if (order != 0) record->ref = history_add_ref(run, start, index);
  return record;
}

ContextRecord* context_root(Run* run) {
  if (trie_is_empty(run)) return context_bind(run, trie_make_root(run), nullptr, 0, 0);
  return context_at(run, trie_node(run, TRIE_ROOT)->context);
}

// The context a node is bound to, made for it if it is still pending.
static ContextRecord* context_of_node(Run* run, NodeIndex node, HistoryPos start, uint16_t order) {
  ContextIndex found = trie_node(run, node)->context;
  return found >= 0 ? context_at(run, found) : context_bind(run, node, nullptr, start, order);
}

// The context of the child of `parent` by a byte, read from its edge, or
// made for the child (and the child for it) if it has none: one probe, and
// the child's node read only when a context is made.
static ContextRecord* context_of_child(Run* run, NodeIndex parent, uint8_t byte, HistoryPos start, uint16_t order) {
  TrieEdge* edge = trie_step_edge(run, parent, byte);
  if (edge->context >= 0) return context_at(run, edge->context);
  NodeIndex node = edge->child;
  trie_node(run, node)->context = TRIE_PENDING;
  return context_bind(run, node, edge, start, order);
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
  bool stashed = history_stash_ref(run, start, index);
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
  // Where the string's chunks have given their bytes back, its node's path
  // spells it.
  bool held = history_holds(run, start);
  ContextRecord* suffix;
  if (below != nullptr) {
    assert(below->order + 2u == order);
    uint8_t last = held ? history_byte(run, start + order - 1u) : trie_node(run, context->node)->byte;
    suffix = context_of_child(run, below->node, last, start + 1, uint16_t(order - 1));
  } else {
    NodeIndex node;
    if (held) {
      node = trie_find_or_insert(run, TRIE_ROOT, start + 1, order - 1u);
    } else {
      uint8_t* bytes = history_spelling(run);
      trie_spell(run, context->node, order - 1u, bytes);
      node = trie_find_or_insert_bytes(run, TRIE_ROOT, bytes, order - 1u);
    }
    suffix = context_of_node(run, node, start + 1, uint16_t(order - 1));
  }
  if (stashed) context->ref = history_restore_ref(run, start);
  context->suffix = context_index_of(run, suffix);
  context->suffix_generation = suffix->generation;
  return suffix;
}

ContextRecord* context_child(Run* run, ContextRecord* context, HistoryPos pos) {
  while (context->order != 0 && context->last_symbol == 0) context = context_suffix(run, context);
  // An order-65535 context cannot grow: its child would wrap to order 0.
  // The encoder's and the decoder's byte steps both extend its suffix
  // instead, which ends at the same byte.
  if (context->order == MAX_ORDER) context = context_suffix(run, context);
  uint16_t order = context->order;
  uint8_t byte = history_byte(run, pos);
  if (context->child_byte == byte && context_hint_holds(run, context->child, context->child_generation)) {
    return context_at(run, context->child);
  }
  ContextRecord* child;
  TrieEdge* edge = trie_step_edge(run, context->node, byte);
  if (edge->context >= 0) {
    child = context_at(run, edge->context);
  } else {
    NodeIndex node = edge->child;
    trie_node(run, node)->context = TRIE_PENDING;
    // Taken before the new record is made: making it may evict this context.
    ContextRecord* suffix = order != 0 ? context_cached_suffix(run, context) : nullptr;
    SuffixParent parent{NO_LINK, NO_LINK_GENERATION};
    if (suffix != nullptr) parent = SuffixParent{context_index_of(run, suffix), suffix->generation};
    uint32_t generation = context->generation;
    child = context_bind(run, node, edge, pos - order, uint16_t(order + 1));
    run->suffix_parents[context_index_of(run, child)] = parent;
    if (context->generation != generation) return child;
  }
  context->child = context_index_of(run, child);
  context->child_generation = child->generation;
  context->child_byte = byte;
  return child;
}

void context_prefetch_edges(Run* run, const ContextRecord* context, uint8_t byte) {
  const TrieEdge* entries = run->edges.entries;
  if (entries == nullptr) return;
  do {
    fetch_line(&entries[trie_edge_home(run, context->node, byte)]);
    context = context_fetch_walk_next(run, context);
  } while (context != nullptr);
}

}  // namespace kelm
