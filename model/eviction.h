// Which contexts learn the current byte (touch tracking), and which context
// gives up its record when the table is full (eviction).
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/ref_queue.h"

extern RefQueue touched_queue;
extern uint32_t touched_bits[TOUCHED_WORDS];

inline bool touched_test(ContextIndex index) { return (touched_bits[index >> 5] >> (index & 31)) & 1u; }
inline void touched_clear(ContextIndex index) { touched_bits[index >> 5] &= ~(1u << (index & 31)); }

void touch_context(ContextRecord* context);
ContextRecord* context_evict();
