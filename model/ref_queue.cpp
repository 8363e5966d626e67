#include "model/ref_queue.h"

#include <cassert>

#include "model/memory.h"
#include "programs/console.h"

namespace {

constexpr int NODES_PER_BLOCK = 4096;

struct RefNodeBlock {
  RefNodeBlock* older;
  RefNode nodes[NODES_PER_BLOCK];
};

struct RefNodeStore {
  RefNodeBlock* blocks;
  RefNode* free_list;  // linked through next
  int block_used;      // nodes handed out of the newest block
};

RefNodeStore store;

RefNode* node_take() {
  RefNode* node = store.free_list;
  if (node != nullptr) {
    store.free_list = node->next;
    return node;
  }
  if (store.blocks == nullptr || store.block_used == NODES_PER_BLOCK) {
    auto* block = static_cast<RefNodeBlock*>(memory_alloc(MEMORY_REF_NODES, sizeof(RefNodeBlock)));
    if (block == nullptr) fatal_error("No memory for Q\n");
    block->older = store.blocks;
    store.blocks = block;
    store.block_used = 0;
  }
  return &store.blocks->nodes[store.block_used++];
}

void node_give_back(RefNode* node) {
  node->next = store.free_list;
  store.free_list = node;
}

}  // namespace

void refnodes_reset() {
  while (store.blocks != nullptr) {
    RefNodeBlock* older = store.blocks->older;
    memory_free(store.blocks);
    store.blocks = older;
  }
  store = RefNodeStore{};
}

void refqueue_init(RefQueue* queue) {
  queue->head = nullptr;
  queue->tail = nullptr;
  queue->stash = REF_NONE;
}

RefNode* refqueue_push(RefQueue* queue, int32_t value) {
  RefNode* node = node_take();
  node->value = value;
  node->next = nullptr;
  node->prev = queue->tail;
  if (queue->tail != nullptr) {
    queue->tail->next = node;
  } else {
    queue->head = node;
  }
  queue->tail = node;
  return node;
}

static void remove_head(RefQueue* queue) {
  RefNode* old = queue->head;
  queue->head = old->next;
  node_give_back(old);
  if (queue->head == nullptr) {
    queue->tail = nullptr;
  } else {
    queue->head->prev = nullptr;
  }
}

int32_t refqueue_pop(RefQueue* queue) {
  if (queue->head == nullptr) return REF_NONE;
  int32_t value = queue->head->value;
  remove_head(queue);
  return value;
}

void refqueue_unlink(RefQueue* queue, RefNode* node) {
  if (node->next != nullptr) node->next->prev = node->prev;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (queue->tail == node) queue->tail = node->prev;
  if (queue->head == node) queue->head = node->next;
  node_give_back(node);
}

int refqueue_stash_head(RefQueue* queue, int32_t value) {
  if (queue->head == nullptr || queue->head->value != value) return 0;
  remove_head(queue);
  queue->stash = value;
  return 1;
}

RefNode* refqueue_restore_head(RefQueue* queue) {
  assert(queue->stash != REF_NONE);
  RefNode* node = node_take();
  node->value = queue->stash;
  queue->stash = REF_NONE;
  node->prev = nullptr;
  node->next = queue->head;
  if (queue->head != nullptr) {
    queue->head->prev = node;
  } else {
    queue->tail = node;
  }
  queue->head = node;
  return node;
}
