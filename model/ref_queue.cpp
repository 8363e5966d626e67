#include "model/ref_queue.h"

#include <cassert>

#include "model/memory.h"
#include "programs/console.h"

RefNode* ref_nodes;

namespace {

constexpr RefIndex FIRST_CAPACITY = 4096;

NodeStore store;  // of ref_nodes, given-back nodes linked through next

RefIndex node_take() {
  RefIndex index = memory_take_node<RefNode, &RefNode::next>(&store, &ref_nodes, MEMORY_REF_NODES, FIRST_CAPACITY);
  if (index == NO_REF) fatal_error("No memory for Q\n");
  return index;
}

void node_give_back(RefIndex index) { memory_give_back_node<RefNode, &RefNode::next>(&store, ref_nodes, index); }

}  // namespace

void refnodes_reset() {
  memory_free(ref_nodes);
  ref_nodes = nullptr;
  store = NodeStore{};
}

void refqueue_init(RefQueue* queue) {
  queue->head = NO_REF;
  queue->tail = NO_REF;
  queue->stash = REF_NONE;
}

RefIndex refqueue_push(RefQueue* queue, int32_t value) {
  RefIndex index = node_take();
  RefNode* node = ref_node(index);
  node->value = value;
  node->next = NO_REF;
  node->prev = queue->tail;
  if (queue->tail != NO_REF) {
    ref_node(queue->tail)->next = index;
  } else {
    queue->head = index;
  }
  queue->tail = index;
  return index;
}

static void remove_head(RefQueue* queue) {
  RefIndex old = queue->head;
  queue->head = ref_node(old)->next;
  node_give_back(old);
  if (queue->head == NO_REF) {
    queue->tail = NO_REF;
  } else {
    ref_node(queue->head)->prev = NO_REF;
  }
}

int32_t refqueue_pop(RefQueue* queue) {
  if (queue->head == NO_REF) return REF_NONE;
  int32_t value = ref_node(queue->head)->value;
  remove_head(queue);
  return value;
}

static void detach(RefQueue* queue, RefIndex index, RefNode* node) {
  if (node->next != NO_REF) ref_node(node->next)->prev = node->prev;
  if (node->prev != NO_REF) ref_node(node->prev)->next = node->next;
  if (queue->tail == index) queue->tail = node->prev;
  if (queue->head == index) queue->head = node->next;
}

void refqueue_unlink(RefQueue* queue, RefIndex index) {
  detach(queue, index, ref_node(index));
  node_give_back(index);
}

void refqueue_move_to_tail(RefQueue* from, RefQueue* to, RefIndex index) {
  RefNode* node = ref_node(index);
  if (to->tail == index) return;  // already last in line of its own queue
  detach(from, index, node);
  node->next = NO_REF;
  node->prev = to->tail;
  if (to->tail != NO_REF) {
    ref_node(to->tail)->next = index;
  } else {
    to->head = index;
  }
  to->tail = index;
}

int refqueue_stash_head(RefQueue* queue, int32_t value) {
  if (queue->head == NO_REF || ref_node(queue->head)->value != value) return 0;
  remove_head(queue);
  queue->stash = value;
  return 1;
}

RefIndex refqueue_restore_head(RefQueue* queue) {
  assert(queue->stash != REF_NONE);
  RefIndex index = node_take();
  RefNode* node = ref_node(index);
  node->value = queue->stash;
  queue->stash = REF_NONE;
  node->prev = NO_REF;
  node->next = queue->head;
  if (queue->head != NO_REF) {
    ref_node(queue->head)->prev = index;
  } else {
    queue->tail = index;
  }
  queue->head = index;
  return index;
}
