// The ternary search tree that finds contexts by their strings, read from the
// history, and the three ways contexts come into being: the root, the suffix
// (one byte shorter) and the child (one byte longer).
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/history.h"

// Nodes are addressed by 32-bit indices into blocks kept for the run: half the
// size of pointers, and the tree is the largest structure the model walks.
using NodeIndex = uint32_t;
constexpr NodeIndex NO_NODE = 0;  // index 0 is never handed out

// A byte node (key 0..255) or a terminal (key -1 while unbound, then
// -(index + 2)). A terminal heads its level, so nothing lies below it: its lo
// and eq stay NO_NODE. Its context's start and suffix link are in the record,
// which the updates and the suffix walk read anyway.
struct TreeNode {
  int32_t key;
  struct {
    NodeIndex node;
  } lo;
  struct {
    NodeIndex node;
  } eq;
  NodeIndex hi;
  NodeIndex parent;  // the node whose lo, eq or hi holds this one; NO_NODE for tree_root
};

static_assert(sizeof(TreeNode) == 20, "tree nodes are five 32-bit words");

constexpr int TREE_BLOCK_BITS = 13;  // 8192 nodes a block
constexpr NodeIndex TREE_BLOCK_MASK = (NodeIndex(1) << TREE_BLOCK_BITS) - 1;

extern TreeNode** tree_blocks;
extern NodeIndex tree_root;

inline TreeNode* tree_node(NodeIndex index) { return tree_blocks[index >> TREE_BLOCK_BITS] + (index & TREE_BLOCK_MASK); }
inline TreeNode* tree_node_or_null(NodeIndex index) { return index != NO_NODE ? tree_node(index) : nullptr; }

constexpr int32_t TERMINAL_UNBOUND = -1;
inline int32_t terminal_key(ContextIndex index) { return -(index + 2); }
inline ContextIndex terminal_index(int32_t key) { return -key - 2; }

// Finds the terminal of the string of n bytes at pos below *slot (tree_root,
// or a record's terminal for the strings that extend it), inserting what is
// missing; a new terminal is left unbound.
NodeIndex tree_find_or_insert(NodeIndex* slot, HistoryPos pos, uint32_t n);
void tree_delete(NodeIndex* slot, HistoryPos pos, uint32_t n);
// Takes a bound terminal out, with the byte nodes that then lead nowhere,
// without searching for its string.
void tree_remove(NodeIndex terminal);

// Binds a new terminal (key still unbound) to a fresh record for the string of
// `order` bytes starting at `start`: the last step of every context creation.
ContextRecord* context_bind(NodeIndex terminal, HistoryPos start, uint16_t order);

ContextRecord* context_root();
// Finds or creates the suffix and caches the link; the cached case below is
// what almost every call takes.
ContextRecord* context_suffix_lookup(ContextRecord* context);
inline ContextRecord* context_suffix(ContextRecord* context) {
  ContextRecord* cached = context_cached_suffix(context);
  return cached != nullptr ? cached : context_suffix_lookup(context);
}
ContextRecord* context_child(ContextRecord* context, HistoryPos pos);

// Frees every node, for a fresh run.
void tree_reset();
