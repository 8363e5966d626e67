#include "model/context_tree.h"

#include <cassert>
#include <cstring>

#include "model/memory.h"
#include "programs/console.h"

TreeNode** tree_blocks;
NodeIndex tree_root;

namespace {

constexpr NodeIndex NODES_PER_BLOCK = NodeIndex(1) << TREE_BLOCK_BITS;

struct TreeNodeStore {
  uint32_t block_count;
  uint32_t block_capacity;  // entries of tree_blocks
  NodeIndex free_list;      // linked through hi
  NodeIndex next_fresh;     // the next index never handed out
};

TreeNodeStore store;

NodeIndex node_take() {
  NodeIndex index = store.free_list;
  if (index != NO_NODE) {
    store.free_list = tree_node(index)->hi;
  } else {
    // Index 0 stands for no node: the first block hands out from 1.
    if (store.next_fresh == 0) store.next_fresh = 1;
    if (store.next_fresh >> TREE_BLOCK_BITS == store.block_count &&
        !memory_add_block(MEMORY_TREE_NODES, &tree_blocks, &store.block_count, &store.block_capacity, NODES_PER_BLOCK)) {
      fatal_error("Failure allocating memory!\n");
    }
    index = store.next_fresh++;
  }
  memset(tree_node(index), 0, sizeof(TreeNode));
  return index;
}

void node_give_back(NodeIndex index) {
  tree_node(index)->hi = store.free_list;
  store.free_list = index;
}

// Children found or made, by parent and byte: a direct-mapped cache in front
// of the level search, which costs a cache miss per node it passes. An entry
// holds while both its parent and its child keep the generations it names.
struct ChildHint {
  uint32_t key;  // parent index << 8 | byte
  uint32_t parent_generation;
  uint32_t child_slot;  // child index + 1; 0 in an entry never written
  uint32_t child_generation;
};

constexpr int CHILD_HINT_BITS = 16;
static_assert(CONTEXT_CAPACITY <= (1 << 24), "child hint keys hold the index in 24 bits");

ChildHint child_hints[1 << CHILD_HINT_BITS];
bool child_hints_written;

ChildHint* child_hint_entry(uint32_t key) { return &child_hints[(key * 0x9E3779B1u) >> (32 - CHILD_HINT_BITS)]; }

}  // namespace

void tree_reset() {
  // Generations start again at 0 in a fresh run, so old entries must go.
  if (child_hints_written) memset(child_hints, 0, sizeof child_hints);
  child_hints_written = false;
  for (uint32_t block = 0; block < store.block_count; block++) memory_free(tree_blocks[block]);
  memory_free(tree_blocks);
  tree_blocks = nullptr;
  store = TreeNodeStore{};
  tree_root = NO_NODE;
}

// Every link into a node is mirrored by the node's parent, so that a context's
// terminal can leave the tree without a search from the root. The owner of a
// slot is the node that holds it: NO_NODE for tree_root and for a record's own
// link to its terminal, which this never writes.
NodeIndex tree_find_or_insert(NodeIndex* slot, HistoryPos pos, uint32_t n) {
  NodeIndex owner = NO_NODE;
  NodeIndex* level_slot = slot;
  NodeIndex level_owner = NO_NODE;
  while (*slot != NO_NODE) {
    owner = *slot;
    TreeNode* node = tree_node(owner);
    if (n > 0) {
      int32_t b = history_byte(pos);
      if (b == node->key) {
        slot = &node->eq.node;
        pos++;
        n--;
        level_slot = slot;
        level_owner = owner;
      } else {
        slot = b > node->key ? &node->hi : &node->lo.node;
      }
    } else {
      if (node->key < 0) return owner;
      slot = &node->lo.node;
    }
  }
  NodeIndex index;
  for (;;) {
    // Taking a node may add a block, never move one: slot stays valid.
    index = node_take();
    *slot = index;
    TreeNode* node = tree_node(index);
    node->parent = owner;
    if (n == 0) break;
    node->key = history_byte(pos);
    pos++;
    n--;
    slot = &node->eq.node;
    owner = index;
    level_slot = slot;
    level_owner = index;
  }
  TreeNode* terminal = tree_node(index);
  if (slot != level_slot) {
    // Stored below the smallest byte node of the level: a terminal heads its level.
    terminal->hi = *level_slot;
    tree_node(terminal->hi)->parent = index;
    *level_slot = index;
    terminal->parent = level_owner;
    *slot = NO_NODE;
  }
  terminal->key = TERMINAL_UNBOUND;
  return index;
}

// The slot that holds a node: in its parent, or tree_root.
static NodeIndex* tree_slot_of(NodeIndex index) {
  NodeIndex parent_index = tree_node(index)->parent;
  if (parent_index == NO_NODE) return &tree_root;
  TreeNode* parent = tree_node(parent_index);
  if (parent->hi == index) return &parent->hi;
  if (parent->lo.node == index) return &parent->lo.node;
  assert(parent->key >= 0 && parent->eq.node == index);
  return &parent->eq.node;
}

// The byte node one level up whose string this node's level extends, or
// NO_NODE in the level of the root.
static NodeIndex tree_level_owner(NodeIndex index) {
  for (NodeIndex parent = tree_node(index)->parent; parent != NO_NODE; index = parent, parent = tree_node(parent)->parent) {
    TreeNode* node = tree_node(parent);
    if (node->key < 0) return node->parent;  // the terminal heading the level
    if (node->eq.node == index) return parent;
  }
  return NO_NODE;
}

// Takes the byte node in *slot out of its level, which no longer needs it.
static void level_unlink(NodeIndex* slot) {
  NodeIndex index = *slot;
  TreeNode* node = tree_node(index);
  NodeIndex owner = node->parent;
  if (node->hi == NO_NODE) {
    *slot = node->lo.node;
  } else if (node->lo.node == NO_NODE) {
    *slot = node->hi;
  } else {
    NodeIndex smallest = node->hi;
    while (tree_node(smallest)->lo.node != NO_NODE) smallest = tree_node(smallest)->lo.node;
    tree_node(smallest)->lo.node = node->lo.node;
    tree_node(node->lo.node)->parent = smallest;
    *slot = node->hi;
  }
  if (*slot != NO_NODE) tree_node(*slot)->parent = owner;
  node_give_back(index);
}

void tree_remove(NodeIndex index) {
  TreeNode* terminal = tree_node(index);
  assert(terminal->key < 0 && terminal->parent != NO_NODE);
  NodeIndex matched = terminal->parent;  // the byte node that ends the string
  NodeIndex* slot = tree_slot_of(index);
  *slot = terminal->hi;
  if (terminal->hi != NO_NODE) tree_node(terminal->hi)->parent = matched;
  node_give_back(index);
  // Byte nodes of the string with nothing left below them go, bottom-up.
  while (matched != NO_NODE && tree_node(matched)->eq.node == NO_NODE) {
    NodeIndex above = tree_level_owner(matched);
    level_unlink(tree_slot_of(matched));
    matched = above;
  }
}

void tree_delete(NodeIndex* slot, HistoryPos pos, uint32_t n) {
  while (n > 0) {
    TreeNode* node = tree_node(*slot);
    int32_t b = history_byte(pos);
    if (b == node->key) {
      slot = &node->eq.node;
      pos++;
      n--;
    } else {
      slot = b > node->key ? &node->hi : &node->lo.node;
    }
  }
  tree_remove(*slot);
}

ContextRecord* context_bind(NodeIndex node, HistoryPos start, uint16_t order) {
  ContextRecord* record = context_alloc();
  ContextIndex index = context_index_of(record);
  tree_node(node)->key = terminal_key(index);
  record->node = node;
  record->start = start;
  record->order = order;
  if (order != 0) record->ref = history_add_ref(start, index);
  return record;
}

ContextRecord* context_root() {
  NodeIndex terminal = tree_find_or_insert(&tree_root, 0, 0);
  int32_t key = tree_node(terminal)->key;
  if (key != TERMINAL_UNBOUND) return context_at(terminal_index(key));
  return context_bind(terminal, 0, 0);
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
  // context's last byte: one level to search instead of the whole string.
  const SuffixParent* parent = &suffix_parents[index];
  NodeIndex terminal;
  if (context_hint_holds(parent->index, parent->generation)) {
    ContextRecord* below = context_at(parent->index);
    assert(below->order + 2u == order);
    terminal = tree_find_or_insert(&below->node, start + order - 1u, 1);
  } else {
    terminal = tree_find_or_insert(&tree_root, start + 1, order - 1u);
  }
  ContextRecord* suffix;
  int32_t key = tree_node(terminal)->key;
  if (key == TERMINAL_UNBOUND) {
    suffix = context_bind(terminal, start + 1, uint16_t(order - 1));
  } else {
    suffix = context_at(terminal_index(key));
  }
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
  uint32_t key = uint32_t(context_index_of(context)) << 8 | byte;
  ChildHint* entry = child_hint_entry(key);
  ContextRecord* child;
  if (entry->key == key && entry->parent_generation == context->generation &&
      context_hint_holds(ContextIndex(entry->child_slot) - 1, entry->child_generation)) {
    child = context_at(ContextIndex(entry->child_slot) - 1);
  } else {
    NodeIndex terminal = tree_find_or_insert(&context->node, pos, 1);
    int32_t found = tree_node(terminal)->key;
    if (found != TERMINAL_UNBOUND) {
      child = context_at(terminal_index(found));
    } else {
      // Taken before the new record is made: making it may evict this context.
      ContextRecord* suffix = order != 0 ? context_cached_suffix(context) : nullptr;
      SuffixParent parent{NO_CONTEXT, 0};
      if (suffix != nullptr) parent = SuffixParent{context_index_of(suffix), suffix->generation};
      uint32_t generation = context->generation;
      child = context_bind(terminal, pos - order, uint16_t(order + 1));
      suffix_parents[context_index_of(child)] = parent;
      if (context->generation != generation) return child;
    }
    *entry = ChildHint{key, context->generation, uint32_t(context_index_of(child)) + 1, child->generation};
    child_hints_written = true;
  }
  context->child = context_index_of(child);
  context->child_generation = child->generation;
  context->child_byte = byte;
  return child;
}
