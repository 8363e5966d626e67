// Learning after each byte: every touched context counts the byte, counts
// are halved before they overflow, and references follow the newest occurrence.
#pragma once

#include <cstdint>

#include "model/context.h"
#include "model/history.h"

void stats_update(uint8_t byte, HistoryPos pos);
void stats_halve(ContextRecord* context);
