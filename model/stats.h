// Learning after each byte: every touched context counts the byte, counts
// are halved before they overflow, and references follow the newest occurrence.
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/history.h"

namespace kelm::inline internal {

// found_rank is the byte's rank in the last context touched, when that
// context coded it, or -1: the coding step has just computed it.
void stats_update(Run* run, uint8_t byte, HistoryPos pos, int found_rank = -1);
void stats_halve(Run* run, ContextRecord* context);

}  // namespace kelm
