// Count sums: the encoder's sum below a rank and the decoder's search for
// the rank of a target must agree with a count-by-count reference for every
// length (the word, vector-block and few-count paths), with zero counts
// (excluded symbols) anywhere, and at both ends of every interval.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "model/counts.h"

using namespace kelm;

namespace {

// Counts in an array read in whole words past its end, as the model's are.
struct CountArray {
  uint8_t bytes[256 + 16];
  int last;
};

CountArray make_counts(const std::vector<int>& counts, uint8_t filler) {
  CountArray array;
  memset(array.bytes, filler, sizeof array.bytes);
  for (size_t k = 0; k < counts.size(); k++) array.bytes[k] = uint8_t(counts[k]);
  array.last = int(counts.size()) - 1;
  return array;
}

// Every target of every interval, each end included, against the reference:
// the first rank whose running sum passes the target.
void expect_find_matches(const CountArray& array) {
  uint32_t sum = 0;
  for (int rank = 0; rank <= array.last; rank++) {
    ASSERT_EQ(counts_below(array.bytes, rank), sum) << "rank " << rank;
    uint32_t end = sum + array.bytes[rank];
    for (uint32_t target = sum; target < end; target++) {
      uint16_t high = 0;
      ASSERT_EQ(counts_find(array.bytes, array.last, target, &high), rank) << "target " << target;
      ASSERT_EQ(high, end) << "target " << target;
    }
    sum = end;
  }
}

TEST(Counts, FewCountsFindTheirRanks) {
  const std::vector<std::vector<int>> cases = {
      {1},           {255},         {3, 5},        {0, 7},        {7, 0, 1},          {1, 1, 1, 1},
      {255, 255, 255, 255},         {0, 0, 0, 9},  {9, 0, 0, 0},  {0, 200, 0, 30},    {2, 0, 255, 1},
  };
  // Bytes past the last count are leftovers of other uses; they must not count.
  for (uint8_t filler : {uint8_t(0), uint8_t(0xFF), uint8_t(0x5A)}) {
    for (const std::vector<int>& counts : cases) {
      SCOPED_TRACE(::testing::Message() << counts.size() << " counts, first " << counts[0] << ", filler " << int(filler));
      expect_find_matches(make_counts(counts, filler));
    }
  }
}

TEST(Counts, AnyLengthFindsItsRanks) {
  std::mt19937 random(20261225);
  for (int length = 1; length <= 256; length++) {
    SCOPED_TRACE(::testing::Message() << length << " counts");
    std::vector<int> counts(static_cast<size_t>(length), 0);
    // Low counts at most, so that the totals stay within a context's; every
    // third array has runs of zeros, as masked counts do.
    for (int& count : counts) count = int(random() % (length > 64 ? 60 : 256));
    if (length % 3 == 0) {
      for (int k = 0; k < length; k++) {
        if ((k / 5) % 2 == 1) counts[size_t(k)] = 0;
      }
    }
    if (counts[0] == 0 && length == 1) counts[0] = 1;
    expect_find_matches(make_counts(counts, 0xA5));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
