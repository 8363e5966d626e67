#include "model/coding.h"

#include <cassert>

#include "model/context_tree.h"
#include "model/counts.h"
#include "model/escape.h"
#include "model/eviction.h"
#include "model/touched.h"
#include "model/history.h"
#include "model/run.h"
#include "model/stats.h"
#include "model/symbol_set.h"
#include "stream/failure.h"
#include "stream/streams.h"

namespace kelm::inline internal {

[[noreturn]] static void damaged_input() { run_fail(KELM_DAMAGED_INPUT, "Damaged input file"); }

static void encode_interval(Run* run, const CodeInterval& interval) {
  coder_narrow(&run->coder, interval.low_count, interval.high_count, interval.total);
  encoder_renormalise(&run->coder, &run->streams);
}

static void decode_interval(Run* run, const CodeInterval& interval) {
  coder_narrow(&run->coder, interval.low_count, interval.high_count, interval.total);
  decoder_renormalise(&run->coder, &run->streams);
}

// A decision's part touches one end of the interval: one division, not two.
static inline void narrow_decision(Run* run, int escape_context, EscapeDecision decision) {
  CodeInterval interval;
  escape_code(run, &interval, escape_context, decision);
  if (decision == DECISION_FOUND) {
    coder_narrow_below(&run->coder, interval.high_count, interval.total);
  } else {
    coder_narrow_above(&run->coder, interval.low_count, interval.total);
  }
}

static void encode_decision(Run* run, int escape_context, EscapeDecision decision) {
  narrow_decision(run, escape_context, decision);
  encoder_renormalise(&run->coder, &run->streams);
}

static void decode_decision(Run* run, int escape_context, EscapeDecision decision) {
  narrow_decision(run, escape_context, decision);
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

void coding_decode_start(Run* run) { decoder_start(&run->coder, &run->streams); }

void coding_expand(Run* run) {
  coding_start(run);
  coding_decode_start(run);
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

int coding_encode_in(Run* run, ExclusionSet* excluded, ContextRecord* context, uint8_t byte) {
  int rank = set_rank_of(run, context, byte);
  if (rank < 0) {
    exclusion_gather(run, excluded, context);
    encode_decision(run, escape_index(context), DECISION_ESCAPE);
    return -1;
  }
  uint16_t total;
  const uint8_t* counts = exclusion_counts(run, context, excluded, &total);
  uint16_t below = counts_below(counts, rank);
  encode_decision(run, escape_index(context), DECISION_FOUND);
  encode_interval(run, CodeInterval{below, uint16_t(below + counts[rank]), total});
  return rank;
}

int coding_decode_in(Run* run, ExclusionSet* excluded, ContextRecord* context) {
  int escape_context = escape_index(context);
  bool escape = escape_is_next(run, escape_context);
  if (escape) {
    // A walk's first escape comes before any interval of it is decoded (a
    // symbol found ends the walk): the coder is as the walk found it.
    if (run->walk_escapes == 0) {
      run->walk_coder = run->coder;
      run->walk_bits = bits_taken(&run->streams);
    }
    const uint8_t* pair = &run->escape_table.counts[escape_context];
    run->walk_undo[run->walk_escapes++] = uint32_t(escape_context) << 16 | uint32_t(pair[1]) << 8 | pair[0];
  }
  if (escape) {
    decode_decision(run, escape_context, DECISION_ESCAPE);
    exclusion_gather(run, excluded, context);
    return -1;
  }
  decode_decision(run, escape_context, DECISION_FOUND);
  uint16_t total;
  const uint8_t* counts = exclusion_counts(run, context, excluded, &total);
  // The compressor never finds a byte among excluded symbols only.
  if (total == 0) damaged_input();
  uint32_t target = decoder_target(&run->coder, total);
  uint16_t cumulative;
  int rank = counts_find(counts, context->last_symbol, target, &cumulative);
  assert(target < cumulative);
  decode_interval(run, CodeInterval{uint16_t(cumulative - counts[rank]), cumulative, total});
  return rank;
}

// The end of a byte step, alike in the encoder's and the decoder's: learn the
// byte and move to the next current context.
static void coding_learn(Run* run, ContextRecord* tried, uint8_t byte, int found_rank, int next) {
  // A full history takes no more bytes. The byte just coded is the first
  // that cannot be learned; from the next one on, the model starts afresh,
  // as at the start of a file, while the coder goes on. Both sides meet
  // this point after the same byte, and an input that ends at the limit
  // never reaches it, so it codes as it always has.
  if (run->history.length == HISTORY_CAPACITY) [[unlikely]] {
    run_begin_model(run);
    return;
  }
  touched_prefetch_moves(run);
  // The child fetch costs some 25 instructions a context and pays only where
  // the next chain's records are out of the cache. A model that makes few
  // contexts codes from those it has, which the cache keeps: there the fetch
  // only costs, so a window that made few turns it off for the next.
  if (--run->fetch_window_left == 0) {
    run->fetch_children = run->fetch_window_binds >= FETCH_BINDS;
    run->fetch_window_binds = 0;
    run->fetch_window_left = FETCH_WINDOW;
  }
  if (run->fetch_children) {
    if (next >= 0) {
      context_prefetch_children_ahead(run, run->current_context, byte, uint8_t(next));
    } else {
      context_prefetch_children(run, run->current_context, byte);
    }
  }
  eviction_prefetch_step(run);
  HistoryPos pos = history_append(run, byte);
  stats_update(run, byte, pos, found_rank);
  if (tried != run->current_context) tried = context_suffix(run, run->current_context);
  run->current_context = context_child(run, tried, pos);
  // A child made just now had no edge to fetch ahead from. Where the child
  // fetch is off, the next step's edge fetch is too.
  if (next >= 0) context_prefetch_edge(run, run->current_context, uint8_t(next));
  run->edges_fetched = next >= 0 || !run->fetch_children;
}

void coding_encode_byte(Run* run, uint8_t byte) {
  ExclusionSet excluded;
  excluded.in_use = false;
  ContextRecord* context = run->current_context;
  if (!run->edges_fetched) context_prefetch_edges(run, context, byte);
  int next = byte_peek(&run->streams);
  for (;;) {
    ContextRecord* tried = coding_choose_context(run, context);
    touched_add(run, tried);
    if (context_codable(tried)) {
      int rank = coding_encode_in(run, &excluded, tried, byte);
      if (rank >= 0) {
        coding_learn(run, tried, byte, rank, next);
        return;
      }
    }
    if (tried->order == 0) {
      coding_encode_in(run, &excluded, &run->order_minus_one, byte);
      coding_learn(run, tried, byte, -1, next);
      return;
    }
    context = context_suffix(run, tried);
  }
}

int coding_decode_byte(Run* run) {
  if (run->streams.bits_past_end > MAX_BITS_PAST_END) damaged_input();
  run->walk_escapes = 0;
  ExclusionSet excluded;
  excluded.in_use = false;
  ContextRecord* context = run->current_context;
  for (;;) {
    ContextRecord* tried = coding_choose_context(run, context);
    touched_add(run, tried);
    if (context_codable(tried)) {
      int rank = coding_decode_in(run, &excluded, tried);
      if (rank >= 0) {
        int byte = set_symbol_at(run, tried, uint8_t(rank));
        coding_learn(run, tried, uint8_t(byte), rank, -1);
        return byte;
      }
    }
    if (tried->order == 0) {
      int rank = coding_decode_in(run, &excluded, &run->order_minus_one);
      if (rank < 0) return -1;
      int byte = set_symbol_at(run, &run->order_minus_one, uint8_t(rank));
      coding_learn(run, tried, uint8_t(byte), -1, -1);
      return byte;
    }
    context = context_suffix(run, tried);
  }
}

// The end of the stream: an escape in every codable context from the
// current one down, then in order -1, each interval given to code().
template <typename Code>
static void coding_end_walk(Run* run, Code code) {
  CodeInterval interval;
  ContextRecord* context = run->current_context;
  for (;;) {
    if (context_codable(context)) {
      escape_code(run, &interval, escape_index(context), DECISION_ESCAPE);
      code(interval);
    }
    if (context->order == 0) break;
    context = context_suffix(run, context);
  }
  escape_code(run, &interval, escape_index(&run->order_minus_one), DECISION_ESCAPE);
  code(interval);
}

void coding_encode_end(Run* run) {
  coding_end_walk(run, [run](const CodeInterval& interval) { encode_interval(run, interval); });
  encoder_finish(&run->coder, &run->streams);
}

// Before the walk the encoder has written as many bits as the decoder has
// taken in after its first 16; each of its end's intervals then shifts out
// what it settles, and the finish writes 2 bits more than the underflow
// steps still waiting, which the settling counted already. The last byte
// is padded.
uint64_t coding_stream_end(Run* run) {
  uint8_t* counts = run->escape_table.counts;
  for (uint32_t i = run->walk_escapes; i-- > 0;) {
    uint32_t undo = run->walk_undo[i];
    counts[undo >> 16] = uint8_t(undo);
    counts[(undo >> 16) + 1] = uint8_t(undo >> 8);
  }
  run->walk_escapes = 0;
  CoderState coder = run->walk_coder;
  uint64_t bits = run->walk_bits - 16;
  coding_end_walk(run, [&coder, &bits](const CodeInterval& interval) {
    coder_narrow(&coder, interval.low_count, interval.high_count, interval.total);
    bits += coder_settle_count(&coder);
  });
  return (bits + 2 + 7) / 8;
}

}  // namespace kelm
