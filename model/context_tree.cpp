#include "model/context_tree.h"

#include <cassert>
#include <cstring>

#include "model/memory.h"
#include "programs/console.h"

TreeNode* tree_root;

namespace {

constexpr int NODES_PER_BLOCK = 8192;

struct TreeNodeBlock {
  TreeNodeBlock* older;
  TreeNode nodes[NODES_PER_BLOCK];
};

struct TreeNodeStore {
  TreeNodeBlock* blocks;
  TreeNode* free_list;  // linked through hi
  int block_used;
};

TreeNodeStore store;


TreeNode* node_take() {
  TreeNode* node = store.free_list;
  if (node != nullptr) {
    store.free_list = node->hi;
  } else {
    if (store.blocks == nullptr || store.block_used == NODES_PER_BLOCK) {
      auto* block = static_cast<TreeNodeBlock*>(memory_alloc(MEMORY_TREE_NODES, sizeof(TreeNodeBlock)));
      if (block == nullptr) fatal_error("Failure allocating memory!\n");
      block->older = store.blocks;
      store.blocks = block;
      store.block_used = 0;
    }
    node = &store.blocks->nodes[store.block_used++];
  }
  memset(node, 0, sizeof *node);
  return node;
}

void node_give_back(TreeNode* node) {
  node->hi = store.free_list;
  store.free_list = node;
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
  while (store.blocks != nullptr) {
    TreeNodeBlock* older = store.blocks->older;
    memory_free(store.blocks);
    store.blocks = older;
  }
  store = TreeNodeStore{};
  tree_root = nullptr;
}

// Every link into a node is mirrored by the node's parent, so that a context's
// terminal can leave the tree without a search from the root. The owner of a
// slot is the node that holds it: null for tree_root and for a record's own
// pointer to its terminal, which this never writes.
TreeNode* tree_find_or_insert(TreeNode** slot, HistoryPos pos, uint32_t n) {
  TreeNode* owner = nullptr;
  TreeNode** level_slot = slot;
  TreeNode* level_owner = nullptr;
  while (*slot != nullptr) {
    TreeNode* node = *slot;
    owner = node;
    if (n > 0) {
      int32_t b = history_byte(pos);
      if (b == node->key) {
        slot = &node->eq.node;
        pos++;
        n--;
        level_slot = slot;
        level_owner = node;
      } else {
        slot = b > node->key ? &node->hi : &node->lo.node;
      }
    } else {
      if (node->key < 0) return node;
      slot = &node->lo.node;
    }
  }
  for (;;) {
    TreeNode* node = node_take();
    *slot = node;
    node->parent = owner;
    if (n == 0) break;
    node->key = history_byte(pos);
    pos++;
    n--;
    slot = &node->eq.node;
    owner = node;
    level_slot = slot;
    level_owner = node;
  }
  TreeNode* terminal = *slot;
  if (slot != level_slot) {
    // Stored below the smallest byte node of the level: a terminal heads its level.
    terminal->hi = *level_slot;
    terminal->hi->parent = terminal;
    *level_slot = terminal;
    terminal->parent = level_owner;
    *slot = nullptr;
  }
  terminal->key = TERMINAL_UNBOUND;
  return terminal;
}

// The slot that holds a node: in its parent, or tree_root.
static TreeNode** tree_slot_of(TreeNode* node) {
  TreeNode* parent = node->parent;
  if (parent == nullptr) return &tree_root;
  if (parent->hi == node) return &parent->hi;
  if (parent->lo.node == node) return &parent->lo.node;
  assert(parent->key >= 0 && parent->eq.node == node);
  return &parent->eq.node;
}

// The byte node one level up whose string this node's level extends, or null
// in the level of the root.
static TreeNode* tree_level_owner(TreeNode* node) {
  for (TreeNode* parent = node->parent; parent != nullptr; node = parent, parent = parent->parent) {
    if (parent->key < 0) return parent->parent;  // the terminal heading the level
    if (parent->eq.node == node) return parent;
  }
  return nullptr;
}

// Takes the byte node in *slot out of its level, which no longer needs it.
static void level_unlink(TreeNode** slot) {
  TreeNode* node = *slot;
  TreeNode* owner = node->parent;
  if (node->hi == nullptr) {
    *slot = node->lo.node;
  } else if (node->lo.node == nullptr) {
    *slot = node->hi;
  } else {
    TreeNode* smallest = node->hi;
    while (smallest->lo.node != nullptr) smallest = smallest->lo.node;
    smallest->lo.node = node->lo.node;
    node->lo.node->parent = smallest;
    *slot = node->hi;
  }
  if (*slot != nullptr) (*slot)->parent = owner;
  node_give_back(node);
}

void tree_remove(TreeNode* terminal) {
  assert(terminal->key < 0 && terminal->parent != nullptr);
  TreeNode* matched = terminal->parent;  // the byte node that ends the string
  TreeNode** slot = tree_slot_of(terminal);
  *slot = terminal->hi;
  if (terminal->hi != nullptr) terminal->hi->parent = matched;
  node_give_back(terminal);
  // Byte nodes of the string with nothing left below them go, bottom-up.
  while (matched != nullptr && matched->eq.node == nullptr) {
    TreeNode* above = tree_level_owner(matched);
    level_unlink(tree_slot_of(matched));
    matched = above;
  }
}

void tree_delete(TreeNode** slot, HistoryPos pos, uint32_t n) {
  while (n > 0) {
    TreeNode* node = *slot;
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

ContextRecord* context_bind(TreeNode* terminal, HistoryPos start, uint16_t order) {
  ContextRecord* record = context_alloc();
  ContextIndex index = context_index_of(record);
  terminal->eq.pos = start;
  terminal->key = terminal_key(index);
  record->node = terminal;
  record->order = order;
  if (order != 0) record->ref = history_add_ref(start, index);
  return record;
}

ContextRecord* context_root() {
  TreeNode* terminal = tree_find_or_insert(&tree_root, 0, 0);
  if (terminal->key != TERMINAL_UNBOUND) return context_at(terminal_index(terminal->key));
  return context_bind(terminal, 0, 0);
}

ContextRecord* context_suffix_lookup(ContextRecord* context) {
  // The order -1 context is told by identity: its order field holds the same
  // value as MAX_ORDER, and an order-65535 context does take a suffix.
  assert(context != &order_minus_one && context->order >= 1);
  TreeNode* own = context->node;
  HistoryPos start = own->eq.pos;
  ContextIndex index = context_index_of(context);
  uint16_t order = context->order;
  // Keeps this context from being the one eviction the lookup may cause.
  int stashed = history_stash_ref(start, index);
  // The suffix extends the suffix of this context's parent by this
  // context's last byte: one level to search instead of the whole string.
  const SuffixParent* parent = &suffix_parents[index];
  TreeNode* terminal;
  if (context_hint_holds(parent->index, parent->generation)) {
    ContextRecord* below = context_at(parent->index);
    assert(below->order + 2u == order);
    terminal = tree_find_or_insert(&below->node, start + order - 1u, 1);
  } else {
    terminal = tree_find_or_insert(&tree_root, start + 1, order - 1u);
  }
  ContextRecord* suffix;
  if (terminal->key == TERMINAL_UNBOUND) {
    suffix = context_bind(terminal, start + 1, uint16_t(order - 1));
  } else {
    suffix = context_at(terminal_index(terminal->key));
  }
  if (suffix->dependents == nullptr) {
    suffix->last_dependent = 0;
    suffix->dependents = static_cast<ContextIndex*>(memory_alloc(MEMORY_DEPENDENTS_FIRST, sizeof(ContextIndex)));
    if (suffix->dependents == nullptr) fatal_error("Failure allocating memory!\n");
  } else {
    // The block holds a power of two of entries at least; it grows only when
    // full, instead of at every new dependent.
    uint32_t count = suffix->last_dependent + 1u;
    if ((count & (count - 1)) == 0) {
      void* grown = memory_realloc(MEMORY_DEPENDENTS_GROW, suffix->dependents, 2 * size_t(count) * sizeof(ContextIndex));
      if (grown == nullptr) fatal_error("Failure allocating memory!\n");
      suffix->dependents = static_cast<ContextIndex*>(grown);
    }
    suffix->last_dependent++;
  }
  suffix->dependents[suffix->last_dependent] = index;
  if (stashed) context->ref = history_restore_ref(start);
  context->suffix = context_index_of(suffix);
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
    TreeNode* terminal = tree_find_or_insert(&context->node, pos, 1);
    if (terminal->key != TERMINAL_UNBOUND) {
      child = context_at(terminal_index(terminal->key));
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
