#include "api/bound.h"

#include <cstddef>
#include <cstdint>

#include "include/kelm.h"
#include "model/limits.h"

namespace kelm::inline internal {
namespace {

// The sums run in 128 bits: the escape count alone reaches 65536 a byte, so
// in 64 bits the cost in units would overflow for inputs near 4.4e13 bytes,
// long before the bound itself (about 51 bytes a byte) stops fitting a
// size_t. 2^64 bytes at 65537 escapes and 8192 units each stay below 2^113.
__extension__ typedef unsigned __int128 BoundUnits;

// Escapes in all, at most: byte i and the end each from min(i, MAX_ORDER) + 1
// contexts (i = 0 to n), and the end once more from order -1.
BoundUnits bound_escapes(uint64_t n) {
  constexpr uint64_t CHAIN = uint64_t(MAX_ORDER) + 1;
  if (n < CHAIN) return BoundUnits(n + 1) * (n + 2) / 2 + 1;
  BoundUnits full = BoundUnits(CHAIN) * (CHAIN + 1) / 2;  // i = 0 to MAX_ORDER
  return full + BoundUnits(n - MAX_ORDER) * CHAIN + 1;
}

BoundUnits bound_sum(uint64_t n, uint64_t per_byte, BoundUnits escapes, uint64_t per_escape, BoundUnits fixed) {
  return BoundUnits(n) * per_byte + escapes * per_escape + fixed;
}

}  // namespace
}  // namespace kelm

// The coder. Each coded interval narrows the range R (at least
// CODER_MIN_RANGE, at most 0x10000, after every renormalisation) to r, and
// the renormalisation then doubles it k times, each doubling one bit of the
// stream, shared or pending (a pending bit comes out later, one for one).
// Since r * 2^k is the next R, the sum of all k is the sum over the
// intervals of log2(R / r), plus log2 of the last R over the first
// (0x10000), which is at most 0: the stream has at most that many bits,
// plus the 2 the finish adds, rounded up to whole bytes. So the bound is a
// sum of costs log2(R / r), one per coded interval.
//
// One interval's cost, for width w of total t (w >= 1, t < R):
// - an escape takes the top of its pair's total, so the new high is the old
//   one and r = R - floor(f R / t) >= e R / t: it costs at most
//   log2((f + e) / e), and so less than 8 bits (f <= 254, e >= 1);
// - a found decision starts at 0: r = floor(f R / t) > f R / t - 1, so it
//   costs less than log2(t / f) - log2(1 - t / (f R)), at most 8.0173 bits
//   (f = 1, t = 255, R = CODER_MIN_RANGE);
// - a symbol: r >= floor(R / t), so R / r < 2t, and t <= TOTAL_LIMIT: at
//   most log2(2 * 16318) = 14.9943 bits (order -1, t <= 256: 8.03).
//
// One byte's walk codes one found decision and one symbol, and an escape
// from each codable context it leaves. Those are on the suffix chain of the
// current context, whose orders fall by one a step down to 0, and the
// current context of byte i (from 0) has an order of at most i and at most
// MAX_ORDER: the next one is a child of the current context (when the byte
// was found there) or of one of its suffixes, one order longer at most, and
// a new model starts at order 0. So byte i escapes at most min(i, MAX_ORDER) + 1
// times, and the end of the stream as often from the chain after the last
// byte, plus once from order -1. Exclusion does not shorten this: an escape
// is coded in a context even when all of its symbols are excluded. Counted
// so, the bound grows with the square of short inputs and reaches 65536
// escapes a byte.
//
// What makes the escapes of a long chain cheap is the adaptation of their
// pairs: each escape raises the pair's escape count, so a second bound
// counts against a potential. For a pair (f, e), let P(f, e) be what the
// escapes alone would cost from there above log2(255/254) each, summed
// along the path that escapes alone take: e rises to 255, both halve, and
// so on down to (1, 254), where an escape costs exactly log2(255/254) and
// leaves the pair as it was. P >= 0, and by its definition an escape costs
// log2(255/254) plus the fall in P. A found decision raises f and so P:
// its cost and that rise together are at most 8.2971 bits over every pair
// state. The fresh table's potential, over the 256 + 32 pairs that contexts
// can select, is 24253.62 bits, and a model restart (after
// HISTORY_CAPACITY bytes) lays a fresh table again. The potential never
// goes below 0, so the escapes of the whole input cost at most
// log2(255/254) each plus what the found decisions put in and the fresh
// tables' potential. The tests recompute these figures from escape_code.
//
// The bound is the smaller of the two sums. It is large, about 50 bytes a
// byte for long inputs, because nothing proved here keeps a walk from
// meeting a codable context at every order of its chain; no input tried
// comes near it (short random inputs, the worst seen, take 1.01 to 1.13
// bytes a byte).
extern "C" size_t kelm_compress_bound(size_t src_size) {
  using namespace kelm;
  uint64_t n = src_size;
  BoundUnits escapes = bound_escapes(n);
  BoundUnits alone = bound_sum(n, BOUND_BYTE_ALONE, escapes, BOUND_ESCAPE_ALONE, 0);
  uint64_t models = n / HISTORY_CAPACITY + 1;
  BoundUnits amortised =
      bound_sum(n, BOUND_BYTE_AMORTISED, escapes, BOUND_ESCAPE_AMORTISED, BoundUnits(models) * BOUND_MODEL_START);
  BoundUnits units = (alone < amortised ? alone : amortised) + BOUND_FINISH;
  constexpr uint64_t UNITS_PER_BYTE = 8 * BOUND_UNITS_PER_BIT;
  BoundUnits bytes = units / UNITS_PER_BYTE + (units % UNITS_PER_BYTE != 0);
  return bytes > SIZE_MAX ? 0 : size_t(bytes);
}
