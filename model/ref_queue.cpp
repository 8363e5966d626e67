#include "model/ref_queue.h"

#include <cassert>

#include "model/memory.h"

namespace kelm::inline internal {

static constexpr RefIndex FIRST_CAPACITY = 4096;

static RefIndex refqueue_node_take(Run* run) {
  RefIndex index = memory_take_node<RefNode, &RefNode::next>(run, &run->ref_store, &run->ref_nodes, MEMORY_REF_NODES, FIRST_CAPACITY);
  if (index == NO_REF) memory_fail(MEMORY_REF_NODES);
  return index;
}

static void refqueue_node_give_back(Run* run, RefIndex index) { memory_give_back_node<RefNode, &RefNode::next>(&run->ref_store, run->ref_nodes, index); }

// Queues filled earlier must be initialised again, as their indices will be handed out anew. The
// next take turns next_fresh from 0 to 1, keeping index 0 for no node.
void refnodes_clear(Run* run) {
  run->ref_store.free_list = NO_REF;
  run->ref_store.next_fresh = 0;
}

void refnodes_reset(Run* run) {
  memory_free(run->ref_nodes);
  run->ref_nodes = nullptr;
  run->ref_store = NodeStore{};
}

void refqueue_init(RefQueue* queue) {
  queue->head = NO_REF;
  queue->tail = NO_REF;
  queue->stash = REF_NONE;
}

static void refqueue_link_at_tail(Run* run, RefQueue* queue, RefIndex index, RefNode* node) {
  node->next = NO_REF;
  node->prev = queue->tail;
  if (queue->tail != NO_REF) {
    ref_node(run, queue->tail)->next = index;
  } else {
    queue->head = index;
  }
  queue->tail = index;
}

RefIndex refqueue_push(Run* run, RefQueue* queue, int32_t value) {
  RefIndex index = refqueue_node_take(run);
  RefNode* node = ref_node(run, index);
  node->value = value;
  refqueue_link_at_tail(run, queue, index, node);
  return index;
}

static void refqueue_remove_head(Run* run, RefQueue* queue) {
  RefIndex old = queue->head;
  queue->head = ref_node(run, old)->next;
  refqueue_node_give_back(run, old);
  if (queue->head == NO_REF) {
    queue->tail = NO_REF;
  } else {
    ref_node(run, queue->head)->prev = NO_REF;
  }
}

int32_t refqueue_pop(Run* run, RefQueue* queue) {
  if (queue->head == NO_REF) return REF_NONE;
  int32_t value = ref_node(run, queue->head)->value;
  refqueue_remove_head(run, queue);
  return value;
}

static void refqueue_detach(Run* run, RefQueue* queue, RefIndex index, RefNode* node) {
  if (node->next != NO_REF) ref_node(run, node->next)->prev = node->prev;
  if (node->prev != NO_REF) ref_node(run, node->prev)->next = node->next;
  if (queue->tail == index) queue->tail = node->prev;
  if (queue->head == index) queue->head = node->next;
}

void refqueue_move_to_tail(Run* run, RefQueue* from, RefQueue* to, RefIndex index) {
  RefNode* node = ref_node(run, index);
  if (to->tail == index) return;  // already last in line of its own queue
  refqueue_detach(run, from, index, node);
  refqueue_link_at_tail(run, to, index, node);
}

bool refqueue_stash_head(Run* run, RefQueue* queue, int32_t value) {
  if (queue->head == NO_REF || ref_node(run, queue->head)->value != value) return false;
  refqueue_remove_head(run, queue);
  queue->stash = value;
  return true;
}

RefIndex refqueue_restore_head(Run* run, RefQueue* queue) {
  assert(queue->stash != REF_NONE);
  RefIndex index = refqueue_node_take(run);
  RefNode* node = ref_node(run, index);
  node->value = queue->stash;
  queue->stash = REF_NONE;
  node->prev = NO_REF;
  node->next = queue->head;
  if (queue->head != NO_REF) {
    ref_node(run, queue->head)->prev = index;
  } else {
    queue->tail = index;
  }
  queue->head = index;
  return index;
}

}  // namespace kelm
