#include "model/coding.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/context_tree.h"
#include "model/escape.h"
#include "model/eviction.h"
#include "model/history.h"
#include "model/run.h"
#include "model/stats.h"
#include "model/symbol_set.h"
#include "stream/failure.h"
#include "stream/streams.h"

[[noreturn]] static void damaged_input() { run_fail(KELM_DAMAGED_INPUT, "Damaged input file"); }

static void encode_interval(Run* run, const CodeInterval& interval) {
  coder_narrow(&run->coder, interval.low_count, interval.high_count, interval.total);
  encoder_renormalise(&run->coder, &run->streams);
}

static void decode_interval(Run* run, const CodeInterval& interval) {
  coder_narrow(&run->coder, interval.low_count, interval.high_count, interval.total);
  decoder_renormalise(&run->coder, &run->streams);
}

void coding_start(Run* run) {
  run_begin_model(run);
  coder_init(&run->coder);
}

void coding_compress(Run* run) {
  coding_start(run);
  for (int byte = byte_get(&run->streams); byte != -1; byte = byte_get(&run->streams)) coding_encode_byte(run, uint8_t(byte));
  coding_encode_end(run);
}

void coding_expand(Run* run) {
  coding_start(run);
  decoder_start(&run->coder, &run->streams);
  for (int byte = coding_decode_byte(run); byte >= 0; byte = coding_decode_byte(run)) byte_put(&run->streams, byte);
}

ContextRecord* coding_choose_context(Run* run, ContextRecord* context) {
  if (context->order == 0) return context;
  // Stored ratings are one above the rounded-down ratio, so the first best
  // to beat is 1 (a ratio of 0). A tie keeps the longer context.
  uint32_t best = 1;
  ContextRecord* chosen = context;
  while (context->order != 0) {
    uint32_t rating = context->rating;
    assert(rating == context_rating_of(context));
    if (rating == 0) return context;
    // Which context rates best is as unpredictable as the data: selects,
    // not a branch.
    bool better = rating > best;
    best = better ? rating : best;
    chosen = better ? context : chosen;
    context = context_suffix(run, context);
  }
  return chosen;
}

void exclusion_gather(Run* run, ExclusionSet* excluded, const ContextRecord* context) {
  if (excluded->in_use == 0) memset(excluded->masks, 0, sizeof excluded->masks);
  const uint8_t* masks = set_masks(run, context);
  int place = 0;
  for (uint32_t groups = set_groups(context); groups != 0; groups &= groups - 1) {
    excluded->masks[std::countr_zero(groups)] |= masks[place++];
  }
  excluded->in_use = 1;
}

// The sum of eight counts, two at a time in 16-bit lanes: at most 8 * 255.
static uint16_t counts_sum8_word(uint64_t word) {
  word = (word & 0x00FF00FF00FF00FFull) + ((word >> 8) & 0x00FF00FF00FF00FFull);
  return uint16_t((word * 0x0001000100010001ull) >> 48);
}

static uint16_t counts_sum8(const uint8_t* counts) {
  uint64_t word;
  memcpy(&word, counts, sizeof word);
  return counts_sum8_word(word);
}

#if defined(__SSE2__)
// The two 64-bit lanes of a sum of absolute differences, added: the sum of
// the sixteen bytes (or of many such blocks) it was taken over.
static unsigned lane_sum(__m128i sums) {
  return unsigned(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}
#endif

// Counts of the ranks below `rank`, sixteen at a time where the vector unit
// is there (always on x86-64), and the last few as one masked word. Every
// count array can be read in whole words of eight from its start: one held
// in a record is followed by the record's mask bytes, a pool slot holds a
// power of two of at least eight, and the others are 256 bytes long.
static uint16_t counts_below(const uint8_t* counts, int rank) {
  uint16_t below = 0;
  int k = 0;
#if defined(__SSE2__)
  __m128i sums = _mm_setzero_si128();
  for (; k + 16 <= rank; k += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + k));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(block, _mm_setzero_si128()));
  }
  below = uint16_t(lane_sum(sums));
#endif
  for (; k + 8 <= rank; k += 8) below = uint16_t(below + counts_sum8(counts + k));
  if (k < rank) {
    uint64_t word;
    memcpy(&word, counts + k, sizeof word);
    below = uint16_t(below + counts_sum8_word(word & ((uint64_t(1) << (8 * (rank - k))) - 1)));
  }
  return below;
}

// Byte k of BYTE_MASK[m] is 0xFF when bit k of m is set.
static constexpr std::array<uint64_t, 256> BYTE_MASK = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned m = 0; m < 256; m++) {
    for (unsigned k = 0; k < 8; k++) {
      if ((m >> k) & 1) table[m] |= uint64_t(0xFF) << (8 * k);
    }
  }
  return table;
}();

// A full set has its counts in symbol order, eight to a group: each group's
// excluded counts go at once, as one masked word.
static const uint8_t* exclusion_counts_full(Run* run, const uint8_t* counts, const ExclusionSet* excluded, uint16_t* total) {
  uint64_t any = 0;
  for (int w = 0; w < GROUPS; w += 8) {
    uint64_t word;
    memcpy(&word, excluded->masks + w, sizeof word);
    any |= word;
  }
  if (any == 0) return counts;
  unsigned removed = 0;
  int g = 0;
#if defined(__SSE2__)
  __m128i sums = _mm_setzero_si128();
  for (; g < GROUPS; g += 2) {
    __m128i mask = _mm_set_epi64x(int64_t(BYTE_MASK[excluded->masks[g + 1]]), int64_t(BYTE_MASK[excluded->masks[g]]));
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + 8 * g));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(block, mask), _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(run->masked_counts + 8 * g), _mm_andnot_si128(mask, block));
  }
  removed = lane_sum(sums);
#endif
  for (; g < GROUPS; g++) {
    uint64_t word;
    memcpy(&word, counts + 8 * g, sizeof word);
    uint64_t dropped = word & BYTE_MASK[excluded->masks[g]];
    removed += counts_sum8_word(dropped);
    word ^= dropped;
    memcpy(run->masked_counts + 8 * g, &word, sizeof word);
  }
  *total = uint16_t(*total - removed);
  return run->masked_counts;
}

const uint8_t* exclusion_counts(Run* run, const ContextRecord* context, const ExclusionSet* excluded, uint16_t* total) {
  const uint8_t* counts = set_counts(run, context);
  *total = context->total;
  if (excluded->in_use == 0) return counts;
  if (set_is_full(context)) return exclusion_counts_full(run, counts, excluded, total);
  const uint8_t* masks = set_masks(run, context);
  uint32_t groups = set_groups(context);
  int hits = 0;
  int place = 0;
  for (uint32_t rest = groups; rest != 0; rest &= rest - 1) {
    hits += BIT_COUNT[masks[place++] & excluded->masks[std::countr_zero(rest)]];
  }
  // Most contexts after an escape share no symbol with the ones escaped
  // from: their own counts are then the masked counts.
  if (hits == 0) return counts;
  int symbols = context->last_symbol + 1;
  place = 0;
  int rank = 0;  // of the first symbol of the group
  if (2 * hits <= symbols) {
    memcpy(run->masked_counts, counts, size_t(symbols));
    for (; groups != 0; groups &= groups - 1) {
      unsigned present = masks[place++];
      for (unsigned hit = present & excluded->masks[std::countr_zero(groups)]; hit != 0; hit &= hit - 1) {
        int k = rank + BIT_COUNT[present & ((hit & -hit) - 1)];
        *total = uint16_t(*total - run->masked_counts[k]);
        run->masked_counts[k] = 0;
      }
      rank += BIT_COUNT[present];
    }
    return run->masked_counts;
  }
  // Most symbols excluded (a long context escaped from, then a short one):
  // the few that stay are copied into a cleared array instead. The total
  // loses exactly the counts left out, as if each had been taken off.
  memset(run->masked_counts, 0, size_t(symbols));
  unsigned kept_sum = 0;
  for (; groups != 0; groups &= groups - 1) {
    unsigned present = masks[place++];
    for (unsigned keep = present & ~unsigned(excluded->masks[std::countr_zero(groups)]); keep != 0; keep &= keep - 1) {
      int k = rank + BIT_COUNT[present & ((keep & -keep) - 1)];
      run->masked_counts[k] = counts[k];
      kept_sum += counts[k];
    }
    rank += BIT_COUNT[present];
  }
  unsigned all_sum = counts_below(counts, symbols);
  *total = uint16_t(*total - (all_sum - kept_sum));
  return run->masked_counts;
}

int coding_encode_in(Run* run, ExclusionSet* excluded, ContextRecord* context, uint8_t byte) {
  CodeInterval interval;
  int rank = set_rank_of(run, context, byte);
  if (rank < 0) {
    exclusion_gather(run, excluded, context);
    escape_code(run, &interval, escape_index(context), DECISION_ESCAPE);
    encode_interval(run, interval);
    return -1;
  }
  uint16_t total;
  const uint8_t* counts = exclusion_counts(run, context, excluded, &total);
  uint16_t below = counts_below(counts, rank);
  escape_code(run, &interval, escape_index(context), DECISION_FOUND);
  encode_interval(run, interval);
  encode_interval(run, CodeInterval{below, uint16_t(below + counts[rank]), total});
  return rank;
}

int coding_decode_in(Run* run, ExclusionSet* excluded, ContextRecord* context) {
  CodeInterval interval;
  int escape_context = escape_index(context);
  int escape = escape_test(run, escape_context);
  escape_code(run, &interval, escape_context, escape ? DECISION_ESCAPE : DECISION_FOUND);
  decode_interval(run, interval);
  if (escape) {
    exclusion_gather(run, excluded, context);
    return -1;
  }
  uint16_t total;
  const uint8_t* counts = exclusion_counts(run, context, excluded, &total);
  // The compressor never finds a byte among excluded symbols only.
  if (total == 0) damaged_input();
  uint32_t target = decoder_target(&run->coder, total);
  uint16_t cumulative = 0;
  int rank = 0;
  // Whole runs of sixteen, then eight, ranks that end at or below the target
  // are passed at once: the target cannot lie in them.
#if defined(__SSE2__)
  while (rank + 16 <= context->last_symbol) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + rank));
    __m128i sums = _mm_sad_epu8(block, _mm_setzero_si128());
    uint16_t next = uint16_t(cumulative + lane_sum(sums));
    if (target < next) break;
    cumulative = next;
    rank += 16;
  }
#endif
  while (rank + 8 <= context->last_symbol) {
    uint16_t next = uint16_t(cumulative + counts_sum8(counts + rank));
    if (target < next) break;
    cumulative = next;
    rank += 8;
  }
  for (; rank < context->last_symbol; rank++) {
    cumulative = uint16_t(cumulative + counts[rank]);
    if (target < cumulative) break;
  }
  if (rank == context->last_symbol) cumulative = uint16_t(cumulative + counts[rank]);
  assert(target < cumulative);
  decode_interval(run, CodeInterval{uint16_t(cumulative - counts[rank]), cumulative, total});
  return rank;
}

// The end of a byte step, alike in both programs: learn the byte and move to
// the next current context.
static ContextRecord* coding_learn(Run* run, ContextRecord* tried, uint8_t byte, int found_rank) {
  // A full history takes no more bytes. The byte just coded is the first
  // that cannot be learned; from the next one on, the model starts afresh,
  // as at the start of a file, while the coder goes on. Both sides meet
  // this point after the same byte, and an input that ends at the limit
  // never reaches it, so it codes as it always has.
  if (run->history.length == HISTORY_CAPACITY) [[unlikely]] {
    run_begin_model(run);
    return run->current_context;
  }
  touched_prefetch_moves(run);
  context_prefetch_children(run, run->current_context, byte);
  eviction_prefetch_step(run);
  HistoryPos pos = history_append(run, byte);
  stats_update(run, byte, pos, found_rank);
  if (tried != run->current_context) tried = context_suffix(run, run->current_context);
  run->current_context = context_child(run, tried, pos);
  return run->current_context;
}

ContextRecord* coding_encode_byte(Run* run, uint8_t byte) {
  ExclusionSet excluded;
  excluded.in_use = 0;
  ContextRecord* context = run->current_context;
  for (;;) {
    ContextRecord* tried = coding_choose_context(run, context);
    touch_context(run, tried);
    if (context_codable(tried)) {
      int rank = coding_encode_in(run, &excluded, tried, byte);
      if (rank >= 0) return coding_learn(run, tried, byte, rank);
    }
    if (tried->order == 0) {
      coding_encode_in(run, &excluded, &run->order_minus_one, byte);
      return coding_learn(run, tried, byte, -1);
    }
    context = context_suffix(run, tried);
  }
}

int coding_decode_byte(Run* run) {
  if (run->streams.bits_past_end > MAX_BITS_PAST_END) damaged_input();
  ExclusionSet excluded;
  excluded.in_use = 0;
  ContextRecord* context = run->current_context;
  for (;;) {
    ContextRecord* tried = coding_choose_context(run, context);
    touch_context(run, tried);
    if (context_codable(tried)) {
      int rank = coding_decode_in(run, &excluded, tried);
      if (rank >= 0) {
        int byte = set_symbol_at(run, tried, uint8_t(rank));
        coding_learn(run, tried, uint8_t(byte), rank);
        return byte;
      }
    }
    if (tried->order == 0) {
      int rank = coding_decode_in(run, &excluded, &run->order_minus_one);
      if (rank < 0) return -1;
      int byte = set_symbol_at(run, &run->order_minus_one, uint8_t(rank));
      coding_learn(run, tried, uint8_t(byte), -1);
      return byte;
    }
    context = context_suffix(run, tried);
  }
}

void coding_encode_end(Run* run) {
  CodeInterval interval;
  ContextRecord* context = run->current_context;
  for (;;) {
    if (context_codable(context)) {
      escape_code(run, &interval, escape_index(context), DECISION_ESCAPE);
      encode_interval(run, interval);
    }
    if (context->order == 0) break;
    context = context_suffix(run, context);
  }
  escape_code(run, &interval, escape_index(&run->order_minus_one), DECISION_ESCAPE);
  encode_interval(run, interval);
  encoder_finish(&run->coder, &run->streams);
}
