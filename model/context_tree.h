// The ternary search tree that finds contexts by their strings, read from the
// history, and the three ways contexts come into being: the root, the suffix
// (one byte shorter) and the child (one byte longer).
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/history.h"

// A byte node (key 0..255) or a terminal (key -1 while unbound, then
// -(index + 2)). In a terminal, eq holds the start of the newest recorded
// occurrence of the string and lo stays null: a terminal heads its level, so
// nothing lies below it. Its context's suffix link is cached in the record,
// where the suffix walk reads it.
struct TreeNode {
  int32_t key;
  struct {
    TreeNode* node;
  } lo;
  union {
    TreeNode* node;
    HistoryPos pos;
  } eq;
  TreeNode* hi;
  TreeNode* parent;  // the node whose lo, eq or hi holds this one; null for tree_root
};

extern TreeNode* tree_root;

constexpr int32_t TERMINAL_UNBOUND = -1;
inline int32_t terminal_key(ContextIndex index) { return -(index + 2); }
inline ContextIndex terminal_index(int32_t key) { return -key - 2; }

TreeNode* tree_find_or_insert(TreeNode** slot, HistoryPos pos, uint32_t n);
void tree_delete(TreeNode** slot, HistoryPos pos, uint32_t n);
// Takes a bound terminal out, with the byte nodes that then lead nowhere,
// without searching for its string.
void tree_remove(TreeNode* terminal);

// Binds a new terminal (key still unbound) to a fresh record for the string of
// `order` bytes starting at `start`: the last step of every context creation.
ContextRecord* context_bind(TreeNode* terminal, HistoryPos start, uint16_t order);

ContextRecord* context_root();
// Finds or creates the suffix and caches the link; the cached case below is
// what almost every call takes.
ContextRecord* context_suffix_lookup(ContextRecord* context);
inline ContextRecord* context_suffix(ContextRecord* context) {
  ContextIndex cached = context->suffix;
  return cached != NO_CONTEXT ? context_at(cached) : context_suffix_lookup(context);
}
ContextRecord* context_child(ContextRecord* context, HistoryPos pos);

// Frees every node, for a fresh run.
void tree_reset();
