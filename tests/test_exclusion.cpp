// Symbol exclusion: after escapes, a context codes from its counts with the
// symbols of the contexts escaped from taken out. Checked against a plain
// symbol-by-symbol reference, with few and with most symbols excluded (the
// two ways the masked counts are built), with every symbol excluded, and in a
// context that has every symbol (masked a group at a time).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_run.h"
#include "model/coding.h"
#include "model/context.h"
#include "model/escape.h"
#include "model/eviction.h"
#include "model/run.h"
#include "model/symbol_set.h"

using namespace kelm;

namespace {

class Exclusion : public ::testing::Test {
 protected:
  void SetUp() override {
    run_clear_model(run);
  }
  void TearDown() override { run_clear_model(run); }

  // A context holding the given symbols, each with count 1 + symbol % 7.
  static ContextRecord* context_with(const std::vector<int>& symbols) {
    ContextRecord* context = eviction_take(run);
    uint16_t total = 0;
    for (int symbol : symbols) set_add(run, context, uint8_t(symbol));
    for (int rank = 0; rank <= context->last_symbol; rank++) {
      uint8_t count = uint8_t(1 + set_symbol_at(run, context, uint8_t(rank)) % 7);
      set_counts(run, context)[rank] = count;
      total = uint16_t(total + count);
    }
    context->total = total;
    context->max_count = 7;
    context_rate(context);
    return context;
  }
};

std::vector<int> symbols_where(bool (*keep)(int)) {
  std::vector<int> symbols;
  for (int s = 0; s < 256; s++) {
    if (keep(s)) symbols.push_back(s);
  }
  return symbols;
}

TEST_F(Exclusion, MaskedCountsAndTotalMatchTheSymbolBySymbolReference) {
  struct Case {
    const char* name;
    std::vector<int> coded;     // the context that codes
    std::vector<int> escaped;   // the contexts escaped from, in turn
    std::vector<int> escaped2;
  };
  const Case cases[] = {
      {"no symbol in common", {'a', 'b', 'c'}, {'x', 'y'}, {}},
      // A set of up to four symbols keeps the symbols, not masks.
      {"few symbols, some excluded", {'a', 'b', 'c', 0xFF}, {'b', 'x'}, {0xFF, 'q', 'r', 's', 't', 'u'}},
      {"few symbols, all excluded", {0x00, 0x80}, {0x80}, {0x00, 0x01}},
      {"few symbols, one of a group excluded", {0x40, 0x41, 0x47}, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46}, {}},
      {"a few excluded", symbols_where([](int s) { return s % 3 == 0; }), {0, 3, 99, 200}, {'z'}},
      {"most excluded", symbols_where([](int s) { return s < 200; }), symbols_where([](int s) { return s < 150; }),
       {160, 170, 199}},
      {"all but one excluded", symbols_where([](int) { return true; }), symbols_where([](int s) { return s != 77; }), {}},
      {"every symbol excluded", {10, 20, 30, 40, 50}, {10, 20, 30}, {40, 50, 60}},
      // A context with every symbol (the order -1 context always) masks a
      // group of eight counts at a time.
      {"full set, a few excluded", symbols_where([](int) { return true; }), {0, 7, 8, 100, 255}, {'q'}},
      {"full set, whole groups excluded", symbols_where([](int) { return true; }),
       symbols_where([](int s) { return s >= 64 && s < 80; }), {248, 249, 250, 251, 252, 253, 254, 255}},
      {"full set, every symbol excluded", symbols_where([](int) { return true; }), symbols_where([](int s) { return s < 128; }),
       symbols_where([](int s) { return s >= 128; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRecord* coded = context_with(c.coded);
    ExclusionSet excluded;
    excluded.in_use = 0;
    exclusion_gather(run, &excluded, context_with(c.escaped));
    if (!c.escaped2.empty()) exclusion_gather(run, &excluded, context_with(c.escaped2));

    std::vector<bool> out(256, false);
    for (int s : c.escaped) out[size_t(s)] = true;
    for (int s : c.escaped2) out[size_t(s)] = true;
    std::vector<int> expected;
    uint16_t expected_total = 0;
    for (int rank = 0; rank <= coded->last_symbol; rank++) {
      int symbol = set_symbol_at(run, coded, uint8_t(rank));
      int count = out[size_t(symbol)] ? 0 : set_counts(run, coded)[rank];
      expected.push_back(count);
      expected_total = uint16_t(expected_total + count);
    }

    uint16_t total = 0;
    const uint8_t* counts = exclusion_counts(run, coded, &excluded, &total);
    EXPECT_EQ(total, expected_total);
    std::vector<int> got(counts, counts + coded->last_symbol + 1);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(Exclusion, NothingEscapedLeavesTheContextsOwnCounts) {
  ContextRecord* coded = context_with({1, 2, 3, 250});
  ExclusionSet excluded;
  excluded.in_use = 0;
  uint16_t total = 0;
  EXPECT_EQ(exclusion_counts(run, coded, &excluded, &total), set_counts(run, coded));
  EXPECT_EQ(total, coded->total);
}

}  // namespace
