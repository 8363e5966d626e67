// The run that the tests of the model and the streams work on: one for the
// whole test program, as each program codes with one. Fixtures reset it.
#pragma once

#include <cstdlib>

#include "model/run.h"

using namespace kelm;

inline Run* const run = [] {
  Run* made = run_new();
  if (made == nullptr) abort();
  return made;
}();
