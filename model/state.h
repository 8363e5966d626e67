// The state of one run, in one object: the two streams and the coder, and
// every table of the model. Each model function takes the run it works on,
// so that runs in one process share nothing and may go on at once. The
// records and tables of the modules are defined here, next to the object
// that holds them, but for the context record, which has a header of its own
// (context_record.h); the modules' headers have their operations, and run.h
// makes, begins and frees the whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/context_record.h"
#include "model/limits.h"
#include "stream/arith_coder.h"
#include "stream/streams.h"

namespace kelm::inline internal {

// ContextIndex and HistoryPos come with the context record.
// Trie and queue nodes are addressed by 32-bit indices into arrays kept for
// the run: twelve bytes a node instead of twenty-four, and a node is found by
// one addition.
using NodeIndex = uint32_t;
using RefIndex = uint32_t;

// ---- Heap blocks (memory.h) ----

// Every heap block of the model names its site, so that a test can make
// exactly one kind of allocation fail and see the model end with that site's
// message, or carry on where a failure is harmless (a block that cannot
// shrink).
enum MemorySite {
  MEMORY_POOL_GROW,         // a pool's block of slots, growing
  MEMORY_POOL_SHRINK,       // the same block, shrinking
  MEMORY_FREE_LIST_GROW,    // a pool's map of free slots, growing
  MEMORY_FREE_LIST_SHRINK,  // the same map, shrinking
  MEMORY_HISTORY_TABLE,     // the table of history chunks
  MEMORY_HISTORY_BYTES,     // the bytes of one chunk
  MEMORY_TREE_NODES,        // the context trie: its nodes and its edge table
  MEMORY_REF_NODES,         // the array of reference queue nodes, growing
  MEMORY_SITES
};

// Asked before every allocation and reallocation of the run; true makes that
// call fail as if the heap were exhausted. Null in normal runs.
using MemoryFailHook = bool (*)(MemorySite site, size_t size);

// A store of nodes in one array for the whole run (the trie's and the
// queues'): nodes given back are chained through a link field of the node and
// handed out again first. Index 0 stands for no node, so the array hands out
// from 1.
struct NodeStore {
  uint32_t capacity;    // nodes in the array
  uint32_t free_list;   // the last node given back, 0 if none
  uint32_t next_fresh;  // the next index never handed out
};

// ---- Context records (context_record.h, context.h) ----

// The suffix of the context a context was made from: its own suffix is that
// context's child by its last byte, one level to search instead of a whole
// string. Kept beside the table, indexed like it, as it is seldom read.
struct SuffixParent {
  ContextIndex index;
  uint32_t generation;
};

struct ContextTable {
  ContextRecord records[CONTEXT_CAPACITY];
  int32_t records_used;
};

// ---- Size-class pools (pool.h) ----

// Levels of the free-slot map: 64^6 bits cover every int32_t slot number.
constexpr int POOL_MAX_LEVELS = 6;

// All arrays of one length side by side in one block, addressed by slot
// number. Slot numbers are part of the model's behaviour: the highest free
// slot is handed out first and the block shrinks from the top.
struct SlotPool {
  uint8_t* data;  // slot_capacity slots; null when the pool has shrunk to nothing or never grown
  // One bit per free slot below the top (level 0), and above it levels of
  // one bit per word of the level below that has any bit set, up to a
  // single word: the highest free slot is a walk down from that word, and a
  // release or take reads and writes a word or two per level at most. Null
  // until a slot below the top is first released, and again once the pool
  // is empty.
  uint64_t* free_bits;
  int32_t free_count;
  int32_t slot_count;
  uint16_t elem_size;
  uint8_t free_levels;  // levels in free_bits; 0 while it is null
  // Spare room, so that a take or release is rarely a heap call: growing a
  // block by one slot at a time fragments the heap badly on long runs.
  int32_t slot_capacity;
  int32_t free_capacity;  // slots the free map covers: the data's capacity when it grows, halved by the same rule
  int32_t level_start[POOL_MAX_LEVELS];  // first word of each level in free_bits
};

// ---- Reference queues (ref_queue.h) ----

struct RefNode {
  int32_t value;
  RefIndex next;  // toward the tail
  RefIndex prev;  // toward the head
};

static_assert(sizeof(RefNode) == 12, "queue nodes are three 32-bit words");

// Doubly linked, with one stash slot (ref_queue.h says what it is for).
struct RefQueue {
  RefIndex tail;
  RefIndex head;
  int32_t stash;
};

// ---- History (history.h) ----

struct HistoryChunk {
  uint8_t* bytes;  // CHUNK_SIZE bytes while among the HELD_CHUNKS newest, else null
  RefQueue refs;
};

struct HistoryBuffer {
  HistoryChunk* chunks;  // table_size entries, chunk_count of them started
  uint16_t chunk_count;
  uint16_t oldest_chunk;
  uint32_t length;
  uint32_t table_size;
  // The blocks of chunks given back, and of the chunks of the run's earlier
  // models, kept for the chunks to come: each holds the address of the next
  // in its first bytes. With the chunks held, never more than HELD_CHUNKS.
  uint8_t* spare;
  uint8_t* spelling;  // MAX_ORDER bytes once a string was spelled from the trie, else null
};

// ---- Context trie (trie.h) ----

// A node per string that is a context, or a prefix of one: a node lives while
// it is bound to a context, about to be bound, or leads to a node that is.
struct TrieNode {
  NodeIndex parent;      // the string without its last byte; NO_NODE at the root
  ContextIndex context;  // NO_CONTEXT, TRIE_PENDING, or the bound context
  uint16_t children;
  uint8_t byte;  // the last byte of the string
};

static_assert(sizeof(TrieNode) == 12, "trie nodes are three 32-bit words");

// The links from a node to its children, by byte, in one open-addressed
// table: finding a child is one probe instead of a search among its
// siblings. Each entry repeats the child's context, so that finding a
// child's context reads one entry.
struct TrieEdge {
  NodeIndex parent;  // NO_NODE in a free entry
  NodeIndex child;
  ContextIndex context;
  uint8_t byte;
};

static_assert(sizeof(TrieEdge) == 16, "four edges share a cache line");

struct TrieEdgeTable {
  TrieEdge* entries;
  uint32_t mask;  // entries - 1, a power of two less one
  int shift;      // 64 - log2(entries)
  uint32_t count;
};

// ---- Touch tracking (touched.h) and eviction (eviction.h) ----

// The contexts touched while one byte is coded, in the order they were
// touched. A walk touches contexts of falling orders, so one byte touches at
// most one per order; the statistics update empties the list.
constexpr int32_t TOUCHED_LIMIT = int32_t(MAX_ORDER) + 1;

struct TouchedQueue {
  int32_t count;
  ContextIndex entries[TOUCHED_LIMIT];
};

// Where the fetching ahead of the next eviction has got to.
struct EvictionLookahead {
  int stage;
  RefIndex node;
  ContextIndex victim;
};

// ---- Escape estimation (escape.h) ----

struct EscapeTable {
  uint8_t counts[ESCAPE_TABLE_BYTES];  // pairs: found_count, escape_count
};

// ---- The run ----

// The table comes first: a record is then found at the run's address plus
// its index times 64, the most frequent address the per-byte path forms.
struct Run {
  ContextTable contexts;
  StreamState streams;
  CoderState coder;
  ContextRecord* current_context;  // where the next byte's walk starts
  // The compressor's step need not fetch its edges at its start: the step
  // before did, knowing the byte after its own, or fetching is off for the
  // window (coding_learn).
  bool edges_fetched;
  // Whether the child fetch runs, chosen for each window of bytes by the
  // contexts the one before made (coding_learn): bytes left in the window
  // and contexts bound in it so far.
  bool fetch_children;
  uint32_t fetch_window_left;
  uint32_t fetch_window_binds;
  MemoryFailHook memory_fail_hook;

  ContextRecord order_minus_one;  // outside the table: never evicted
  SuffixParent suffix_parents[CONTEXT_CAPACITY];

  TrieNode* trie_nodes;  // one array for the whole run, doubled when full
  NodeStore trie_store;  // given-back nodes linked through parent
  TrieEdgeTable edges;

  RefNode* ref_nodes;   // one array for the whole run, doubled when full
  NodeStore ref_store;  // given-back nodes linked through next

  HistoryBuffer history;
  SlotPool mask_pools[GROUPS];
  SlotPool count_pools[SYMBOLS];
  EscapeTable escape_table;
  TouchedQueue touched_queue;
  EvictionLookahead eviction_ahead;
  uint8_t masked_counts[SYMBOLS];  // a context's counts with the excluded symbols at 0

  // The decoder's latest byte walk, from which coding_stream_end finds the
  // encoder's end: the coder and the bits taken before it (noted at its
  // first escape, as the end's walk is all escapes), and the escape counts
  // each escape decoded in it found (index << 16 | escape << 8 | found), at
  // most one a context of the suffix chain and order -1.
  CoderState walk_coder;
  uint64_t walk_bits;
  uint32_t walk_escapes;
  uint32_t walk_undo[uint32_t(MAX_ORDER) + 2];
};

}  // namespace kelm
