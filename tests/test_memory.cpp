// Running out of memory: every allocation the model cannot do without ends
// the run with its own message, at the first call of its kind and in the
// middle of a run; the failures the model can live with (a block that
// cannot shrink, a free map that cannot grow) change nothing in the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model/coding.h"
#include "model/memory.h"
#include "model/run.h"
#include "stream/streams.h"
#include "tests/support/harness.h"
#include "tests/support/model_fixture.h"

using namespace kelm;

namespace {

// What the hooks below see and do. A test sets them before installing the
// hook.
std::array<long, MEMORY_SITES> calls_seen;
std::array<long, MEMORY_SITES> calls_failed;
MemorySite target_site;
long target_call;  // fail the call of target_site with this number (from 1)
std::array<bool, MEMORY_SITES> sites_failing;

bool count_calls(MemorySite site, size_t) {
  calls_seen[site]++;
  return false;
}

bool fail_one_call(MemorySite site, size_t) { return site == target_site && ++calls_seen[site] == target_call; }

bool fail_whole_sites(MemorySite site, size_t) {
  if (!sites_failing[site]) return false;
  calls_failed[site]++;
  return true;
}

// Calls of each site in a normal compression or expansion of the input, on
// a run that has given back the blocks it keeps between models: each coding
// counted or failed below starts so, and makes the same calls.
std::array<long, MEMORY_SITES> count_sites(const std::function<CodecResult()>& coding) {
  run_give_back(run);
  calls_seen.fill(0);
  run->memory_fail_hook = count_calls;
  CodecResult result = coding();
  run->memory_fail_hook = nullptr;
  EXPECT_TRUE(result.ok) << result.message;
  return calls_seen;
}

struct FatalSite {
  MemorySite site;
  const char* name;
  const char* message;
};

const FatalSite FATAL_SITES[] = {
    {MEMORY_POOL_GROW, "pool block", "Could not allocate memory!\n"},
    {MEMORY_HISTORY_TABLE, "history chunk table", "No memory for history.\n"},
    {MEMORY_HISTORY_BYTES, "history chunk bytes", "No memory for history.\n"},
    {MEMORY_TREE_NODES, "trie nodes or edge table", "Failure allocating memory!\n"},
    {MEMORY_REF_NODES, "reference node array", "No memory for Q\n"},
};

// Each site fails once, at its first call and at the middle one of a run,
// in each direction: the run ends with the site's message, gives back what
// it coded so far, and leaves its object fit for the next run, which codes
// exactly as a fresh one. Random bytes make the most contexts per byte, so
// that the blocks of tree and queue nodes and the history chunks are taken
// again and again.
TEST(AllocationFailure, EverySiteEndsTheRunWithItsMessage) {
  const Bytes input = make_random(200000, 3);
  CodecResult packed = harness_compress(input);
  ASSERT_TRUE(packed.ok) << packed.message;
  struct Direction {
    const char* name;
    std::function<CodecResult()> coding;
    const Bytes* full_output;
  };
  const Direction directions[] = {
      {"compress", [&] { return harness_compress(input); }, &packed.output},
      {"expand", [&] { return harness_expand(packed.output); }, &input},
  };
  for (const Direction& direction : directions) {
    std::array<long, MEMORY_SITES> calls = count_sites(direction.coding);
    for (const FatalSite& fatal : FATAL_SITES) {
      ASSERT_GT(calls[fatal.site], 0) << direction.name << " never allocates a " << fatal.name;
      for (long call : std::set<long>{1, calls[fatal.site] / 2 + 1}) {
        SCOPED_TRACE(std::string(direction.name) + ", " + fatal.name + ", call " + std::to_string(call) + " of " +
                     std::to_string(calls[fatal.site]));
        calls_seen.fill(0);
        target_site = fatal.site;
        target_call = call;
        run_give_back(run);
        run->memory_fail_hook = fail_one_call;
        CodecResult failed = direction.coding();
        run->memory_fail_hook = nullptr;
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.message, fatal.message);
        const Bytes& full = *direction.full_output;
        EXPECT_LE(failed.output.size(), full.size());
        EXPECT_TRUE(std::equal(failed.output.begin(), failed.output.end(), full.begin()))
            << "what was coded before the failure is not the start of the full output";
        CodecResult again = direction.coding();
        ASSERT_TRUE(again.ok) << again.message;
        EXPECT_TRUE(again.output == full) << "the run after the failure codes differently";
      }
    }
  }
}

// Failures the model absorbs: a block that cannot shrink stays as large as
// it was, and a free map that cannot grow loses the slot it was given. The
// model stays whole (but for lost slots), the symbols and their counts are
// the same, so the output is too, and the expansion under the same failures
// restores the input. The input is long enough to fill the table, so that
// eviction releases slots.
TEST(AllocationFailure, ToleratedFailuresLeaveTheOutputAsItIs) {
  const Bytes input = make_random(1 << 19, 4);
  CodecResult normal = harness_compress(input);
  ASSERT_TRUE(normal.ok) << normal.message;
  struct Case {
    const char* name;
    std::vector<MemorySite> sites;
    // Failing too, but a run may never reach them: a pool's free map only
    // shrinks when the pool's top falls a long way (the pool tests do that).
    std::vector<MemorySite> seldom;
    bool loses_slots;
  };
  // Pools hold only the arrays too long for a record: with a table of a few
  // dozen records no pool gets large enough to shrink its block.
  const bool pool_blocks_shrink = CONTEXT_CAPACITY >= 4096;
  const std::vector<MemorySite> pool_shrink{MEMORY_POOL_SHRINK};
  const Case cases[] = {
      {"every shrink fails", pool_blocks_shrink ? pool_shrink : std::vector<MemorySite>{},
       pool_blocks_shrink ? std::vector<MemorySite>{MEMORY_FREE_LIST_SHRINK}
                          : std::vector<MemorySite>{MEMORY_POOL_SHRINK, MEMORY_FREE_LIST_SHRINK},
       false},
      {"free maps never grow", {MEMORY_FREE_LIST_GROW}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sites_failing.fill(false);
    for (MemorySite site : c.sites) sites_failing[site] = true;
    for (MemorySite site : c.seldom) sites_failing[site] = true;
    calls_failed.fill(0);
    run_give_back(run);
    run->memory_fail_hook = fail_whole_sites;
    CodecResult packed = harness_compress(input);
    // Slots lost on purpose have no owner, which the walk reports.
    if (!c.loses_slots) EXPECT_MODEL_SOUND();
    std::array<long, MEMORY_SITES> compress_failed = calls_failed;
    calls_failed.fill(0);
    run_give_back(run);
    CodecResult restored = harness_expand(packed.output);
    run->memory_fail_hook = nullptr;
    for (MemorySite site : c.sites) {
      EXPECT_GT(compress_failed[site], 0) << "site " << site << " never failed in the compression";
    }
    for (const std::vector<MemorySite>* sites : {&c.sites, &c.seldom}) {
      for (MemorySite site : *sites) EXPECT_EQ(calls_failed[site], compress_failed[site]) << "site " << site;
    }
    ASSERT_TRUE(packed.ok) << packed.message;
    EXPECT_TRUE(packed.output == normal.output);
    ASSERT_TRUE(restored.ok) << restored.message;
    EXPECT_TRUE(restored.output == input);
  }
}

}  // namespace
