// The line counter of bench/lines.sh: linked into a copy of the programs
// whose model and stream sources were compiled with the compiler's
// ThreadSanitizer instrumentation (a call before every load and store), its
// function instrumentation (a call at the entry and exit of every function)
// and lines_probe.h (a call at every prefetch). This file takes the place of
// the sanitizer's runtime: each call records the 64-byte line it names, and
// from the entry of a byte's step (coding_encode_byte, coding_decode_byte)
// to its exit, the distinct lines of each table are counted; at the end of
// the process the sums are printed, divided by the steps taken.
//
// The tables are told apart by address, from the run's own fields, read
// here without instrumentation. The run is the one run_new hands out,
// caught through the linker's --wrap. Written for the layout of 4160aed and
// 26236f5 (model/run.h, later model/state.h): a table whose fields a later
// revision drops counts zero, one it renames or adds counts under the rest
// of the run or the heap until table_ranges_of() and classify_in() know it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include("model/state.h")
#include "model/state.h"
#else
#include "model/run.h"
#endif

// Revisions before the library's code went into a namespace of its own
// declare their names globally, and later ones in kelm before kelm::internal;
// lines.sh tells which this one is.
#if LINES_PROBE_NAMESPACED == 2
using namespace kelm;
#define LINES_PROBE_ENCODE "_ZN4kelm8internal18coding_encode_byteEPNS0_3RunEh"
#define LINES_PROBE_DECODE "_ZN4kelm8internal18coding_decode_byteEPNS0_3RunE"
#define LINES_PROBE_RUN_NEW(prefix) prefix##_ZN4kelm8internal7run_newEv
#elif LINES_PROBE_NAMESPACED
using namespace kelm;
#define LINES_PROBE_ENCODE "_ZN4kelm18coding_encode_byteEPNS_3RunEh"
#define LINES_PROBE_DECODE "_ZN4kelm18coding_decode_byteEPNS_3RunE"
#define LINES_PROBE_RUN_NEW(prefix) prefix##_ZN4kelm7run_newEv
#else
#define LINES_PROBE_ENCODE "_Z18coding_encode_byteP3Runh"
#define LINES_PROBE_DECODE "_Z18coding_decode_byteP3Run"
#define LINES_PROBE_RUN_NEW(prefix) prefix##_Z7run_newv
#endif

namespace {

enum Table {
  TABLE_RECORDS,
  TABLE_SUFFIX_PARENTS,
  TABLE_TRIE_NODES,
  TABLE_TRIE_EDGES,
  TABLE_REF_NODES,
  TABLE_POOL_SLOTS,
  TABLE_POOL_MAPS,
  TABLE_HISTORY,
  TABLE_POOL_HEADERS,
  TABLE_ESCAPES,
  TABLE_RUN,
  TABLE_STACK,
  TABLE_OTHER,
  TABLES
};

// The tables reached at random, whose lines are the ones that miss.
constexpr int RANDOM_TABLES = TABLE_POOL_MAPS + 1;

const char* const TABLE_NAMES[TABLES] = {
    "context records",     "suffix parents", "trie nodes",   "trie edges",       "reference queue nodes", "pool slots",
    "pool free maps",      "history (bytes and chunk table)", "pool headers (in the run)", "escape table (in the run)",
    "rest of the run object", "stack", "other (streams, heap)",
};

constexpr int SITE_LIMIT = 32;

// One line seen in the current step. `step` tells a live entry from a stale
// one, so the set is never cleared.
struct Line {
  uint64_t line;
  uint64_t step;
  uint32_t sites;  // bit s: prefetched by site s
  uint8_t table;
  uint8_t accessed;
  uint8_t prefetched;
};

// Room for the steps that grow a table, which rehash every edge.
constexpr uint32_t SET_BITS = 21;
constexpr uint32_t SET_SIZE = 1u << SET_BITS;

Line g_set[SET_SIZE];
uint32_t g_live[SET_SIZE];  // slots used in this step
uint32_t g_live_count;
uint64_t g_step = 1;
bool g_in_step;
bool g_overflow;

Run* g_run;
void* g_encode_fn;
void* g_decode_fn;
const char* g_program = "?";

uint64_t g_steps;
uint64_t g_accessed[TABLES];
uint64_t g_prefetched[TABLES];
uint64_t g_either[TABLES];
uint64_t g_prefetched_only[TABLES];
uint64_t g_all_lines;
// Steps over BIG_STEP lines: those that grow a table.
constexpr uint32_t BIG_STEP = 1000;
uint64_t g_big_steps;
uint64_t g_big_lines;
uint64_t g_random_lines;
uint64_t g_random_accessed;
uint64_t g_site_lines[SITE_LIMIT][TABLES];
const char* g_site_names[SITE_LIMIT];
int g_sites;

// The heap blocks that move between steps (pools, history chunks), sorted
// by address, rebuilt when their layout changes.
struct Range {
  uintptr_t start;
  uintptr_t end;
  uint8_t table;
};
constexpr int RANGE_LIMIT = 4096;
Range g_ranges[RANGE_LIMIT];
int g_range_count;
uint64_t g_range_signature;

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull; }

void add_range(const void* start, size_t size, Table table) {
  if (start == nullptr || size == 0 || g_range_count == RANGE_LIMIT) return;
  g_ranges[g_range_count++] = Range{uintptr_t(start), uintptr_t(start) + size, uint8_t(table)};
}

template <class P>
size_t pool_map_bytes(const P& pool) {
  if (pool.free_bits == nullptr || pool.free_levels == 0) return 0;
  return (size_t(pool.level_start[pool.free_levels - 1]) + 1) * sizeof(uint64_t);
}

template <class P>
uint64_t pool_signature(uint64_t signature, const P& pool) {
  return mix(mix(signature, uintptr_t(pool.data) + pool.slot_capacity), uintptr_t(pool.free_bits) + pool_map_bytes(pool));
}

template <class P>
void pool_ranges(const P& pool) {
  add_range(pool.data, size_t(pool.slot_capacity) * pool.elem_size, TABLE_POOL_SLOTS);
  add_range(pool.free_bits, pool_map_bytes(pool), TABLE_POOL_MAPS);
}

// Each table is looked for by its fields, here and in classify_in: a
// revision that has folded one into another leaves that row at zero and
// still builds.
//
// The blocks that pools and the history own, where they are now.
template <class R>
void table_ranges_of(const R* run) {
  uint64_t signature = 0;
  if constexpr (requires { run->mask_pools; run->count_pools; }) {
    for (const auto& pool : run->mask_pools) signature = pool_signature(signature, pool);
    for (const auto& pool : run->count_pools) signature = pool_signature(signature, pool);
  }
  if constexpr (requires { run->history.chunks; }) {
    signature = mix(mix(signature, run->history.chunk_count), uintptr_t(run->history.chunks));
    for (uint32_t c = 0; c < run->history.chunk_count; c++) signature = mix(signature, uintptr_t(run->history.chunks[c].bytes));
  }
  if (signature == g_range_signature && g_range_count != 0) return;
  g_range_signature = signature;
  g_range_count = 0;
  if constexpr (requires { run->mask_pools; run->count_pools; }) {
    for (const auto& pool : run->mask_pools) pool_ranges(pool);
    for (const auto& pool : run->count_pools) pool_ranges(pool);
  }
  if constexpr (requires { run->history.chunks; }) {
    add_range(run->history.chunks, run->history.chunk_count * sizeof(run->history.chunks[0]), TABLE_HISTORY);
    for (uint32_t c = 0; c < run->history.chunk_count; c++) add_range(run->history.chunks[c].bytes, CHUNK_SIZE, TABLE_HISTORY);
  }
  std::sort(g_ranges, g_ranges + g_range_count, [](const Range& a, const Range& b) { return a.start < b.start; });
}

void table_ranges() { table_ranges_of(g_run); }

bool within(uintptr_t a, const void* start, size_t size) { return start != nullptr && a - uintptr_t(start) < size; }

template <class R>
Table classify_in(const R* run, uintptr_t a, uintptr_t frame) {
  if constexpr (requires { run->contexts.records; }) {
    if (within(a, run->contexts.records, sizeof run->contexts.records)) return TABLE_RECORDS;
  }
  if constexpr (requires { run->edges.entries; run->edges.mask; }) {
    if (run->edges.entries != nullptr && within(a, run->edges.entries, (size_t(run->edges.mask) + 1) * sizeof(run->edges.entries[0]))) {
      return TABLE_TRIE_EDGES;
    }
  }
  if constexpr (requires { run->ref_nodes; run->ref_store.capacity; }) {
    if (within(a, run->ref_nodes, size_t(run->ref_store.capacity) * sizeof(run->ref_nodes[0]))) return TABLE_REF_NODES;
  }
  if constexpr (requires { run->trie_nodes; run->trie_store.capacity; }) {
    if (within(a, run->trie_nodes, size_t(run->trie_store.capacity) * sizeof(run->trie_nodes[0]))) return TABLE_TRIE_NODES;
  }
  if constexpr (requires { run->suffix_parents; }) {
    if (within(a, run->suffix_parents, sizeof run->suffix_parents)) return TABLE_SUFFIX_PARENTS;
  }
  if constexpr (requires { run->mask_pools; run->count_pools; }) {
    if (within(a, run->mask_pools, sizeof run->mask_pools) || within(a, run->count_pools, sizeof run->count_pools)) return TABLE_POOL_HEADERS;
  }
  if constexpr (requires { run->escape_table; }) {
    if (within(a, &run->escape_table, sizeof run->escape_table)) return TABLE_ESCAPES;
  }
  if (within(a, run, sizeof(R))) return TABLE_RUN;
  if (a - (frame - (uintptr_t(1) << 20)) < (uintptr_t(2) << 20)) return TABLE_STACK;
  const Range* end = g_ranges + g_range_count;
  const Range* at = std::upper_bound(static_cast<const Range*>(g_ranges), end, a, [](uintptr_t v, const Range& r) { return v < r.start; });
  if (at != g_ranges && a < (at - 1)->end) return Table((at - 1)->table);
  return TABLE_OTHER;
}

Table classify(uintptr_t a, uintptr_t frame) { return classify_in(g_run, a, frame); }

int site_of(const char* name) {
  for (int s = 0; s < g_sites; s++) {
    if (g_site_names[s] == name || strcmp(g_site_names[s], name) == 0) return s;
  }
  if (g_sites == SITE_LIMIT) return SITE_LIMIT - 1;
  g_site_names[g_sites] = name;
  return g_sites++;
}

void note_line(uint64_t line, uintptr_t address, bool prefetch, int site) {
  uint32_t slot = uint32_t((line * 0x9E3779B97F4A7C15ull) >> (64 - SET_BITS));
  for (;; slot = (slot + 1) & (SET_SIZE - 1)) {
    Line* entry = &g_set[slot];
    if (entry->step != g_step) {
      if (g_live_count == SET_SIZE / 2) {
        g_overflow = true;
        return;
      }
      *entry = Line{line, g_step, 0, uint8_t(classify(address, uintptr_t(__builtin_frame_address(0)))), 0, 0};
      g_live[g_live_count++] = slot;
    } else if (entry->line != line) {
      continue;
    }
    if (prefetch) {
      entry->prefetched = 1;
      entry->sites |= 1u << site;
    } else {
      entry->accessed = 1;
    }
    return;
  }
}

void note(const void* address, size_t size, bool prefetch, int site) {
  if (!g_in_step) return;
  uintptr_t a = uintptr_t(address);
  for (uint64_t line = a >> 6; line <= (a + size - 1) >> 6; line++) note_line(line, line << 6 > a ? line << 6 : a, prefetch, site);
}

void step_begin() {
  table_ranges();
  g_step++;
  g_live_count = 0;
  g_in_step = true;
}

void step_end() {
  g_in_step = false;
  g_steps++;
  g_all_lines += g_live_count;
  if (g_live_count > BIG_STEP) {
    g_big_steps++;
    g_big_lines += g_live_count;
  }
  for (uint32_t i = 0; i < g_live_count; i++) {
    const Line& entry = g_set[g_live[i]];
    g_accessed[entry.table] += entry.accessed;
    g_prefetched[entry.table] += entry.prefetched;
    g_either[entry.table]++;
    g_prefetched_only[entry.table] += entry.prefetched && !entry.accessed;
    if (entry.table < RANDOM_TABLES) {
      g_random_lines++;
      g_random_accessed += entry.accessed;
    }
    for (uint32_t sites = entry.sites; sites != 0; sites &= sites - 1) g_site_lines[__builtin_ctz(sites)][entry.table]++;
  }
}

void report() {
  if (g_steps == 0) return;
  double n = double(g_steps);
  const char* path = getenv("LINES_PROBE_REPORT");
  FILE* out = path != nullptr ? fopen(path, "a") : nullptr;
  if (out == nullptr) out = stderr;
  fprintf(out, "\n%s: %llu byte steps; distinct 64-byte lines per step\n\n", g_program, (unsigned long long)g_steps);
  fprintf(out, "| table | read or written | prefetched | either | prefetched only |\n|---|---:|---:|---:|---:|\n");
  double sums[4] = {};
  for (int t = 0; t < TABLES; t++) {
    double row[4] = {g_accessed[t] / n, g_prefetched[t] / n, g_either[t] / n, g_prefetched_only[t] / n};
    fprintf(out, "| %s | %.2f | %.2f | %.2f | %.2f |\n", TABLE_NAMES[t], row[0], row[1], row[2], row[3]);
    if (t < RANDOM_TABLES) {
      for (int k = 0; k < 4; k++) sums[k] += row[k];
    }
    if (t == RANDOM_TABLES - 1) {
      fprintf(out, "| **random tables (the rows above)** | %.2f | %.2f | %.2f | %.2f |\n", sums[0], sums[1], sums[2], sums[3]);
    }
  }
  fprintf(out, "| **all lines** | | | %.2f | |\n", g_all_lines / n);
  fprintf(out, "\nprefetched lines per step by the function that fetched them\n\n| function | table | lines |\n|---|---|---:|\n");
  for (int s = 0; s < g_sites; s++) {
    for (int t = 0; t < TABLES; t++) {
      if (g_site_lines[s][t] != 0) fprintf(out, "| %s | %s | %.2f |\n", g_site_names[s], TABLE_NAMES[t], g_site_lines[s][t] / n);
    }
  }
  fprintf(out, "\n%llu steps touched over %u lines each (a table growing), %.2f lines per step of the whole\n",
          (unsigned long long)g_big_steps, BIG_STEP, g_big_lines / n);
  if (g_overflow) fprintf(out, "\nwarning: a step touched more than %u lines; its count is cut there\n", SET_SIZE / 2);
  if (out != stderr) fclose(out);
}

}  // namespace

// The byte functions, by their symbols: their return types changed between
// revisions, their names did not.
extern "C" void lines_probe_encode_symbol() __asm__(LINES_PROBE_ENCODE);
extern "C" void lines_probe_decode_symbol() __asm__(LINES_PROBE_DECODE);
extern "C" Run* LINES_PROBE_RUN_NEW(__real_)();

extern "C" Run* LINES_PROBE_RUN_NEW(__wrap_)() {
  Run* run = LINES_PROBE_RUN_NEW(__real_)();
  if (g_run == nullptr) {
    g_run = run;
    g_encode_fn = reinterpret_cast<void*>(&lines_probe_encode_symbol);
    g_decode_fn = reinterpret_cast<void*>(&lines_probe_decode_symbol);
    atexit(report);
  }
  return run;
}

extern "C" void __cyg_profile_func_enter(void* fn, void*) {
  if (g_run == nullptr || g_in_step) return;
  if (fn == g_encode_fn) {
    g_program = "Kelm";
    step_begin();
  } else if (fn == g_decode_fn) {
    g_program = "UnKelm";
    step_begin();
  }
}

extern "C" void __cyg_profile_func_exit(void* fn, void*) {
  if (g_in_step && (fn == g_encode_fn || fn == g_decode_fn)) step_end();
}

extern "C" void lines_probe_prefetch(const char* site, const void* address, int, int) {
  if (g_in_step) note(address, 1, true, site_of(site));
}

// The sanitizer's entry points: the instrumented code calls these and
// nothing else of its runtime (no atomics in the model or the streams).
extern "C" {
void __tsan_init() {}
void __tsan_func_entry(void*) {}
void __tsan_func_exit() {}
#define LINES_PROBE_ACCESS(size)                                                  \
  void __tsan_read##size(void* a) { note(a, size, false, 0); }                    \
  void __tsan_write##size(void* a) { note(a, size, false, 0); }                   \
  void __tsan_unaligned_read##size(void* a) { note(a, size, false, 0); }          \
  void __tsan_unaligned_write##size(void* a) { note(a, size, false, 0); }         \
  void __tsan_volatile_read##size(void* a) { note(a, size, false, 0); }           \
  void __tsan_volatile_write##size(void* a) { note(a, size, false, 0); }
LINES_PROBE_ACCESS(1)
LINES_PROBE_ACCESS(2)
LINES_PROBE_ACCESS(4)
LINES_PROBE_ACCESS(8)
LINES_PROBE_ACCESS(16)
void __tsan_read_range(void* a, unsigned long size) { if (size) note(a, size, false, 0); }
void __tsan_write_range(void* a, unsigned long size) { if (size) note(a, size, false, 0); }
}
