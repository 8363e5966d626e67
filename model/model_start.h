// Starting the model: empty touch tracking, empty pools and the order -1
// context holding all 256 symbols.
#pragma once

#include "model/run.h"

void model_start(Run* run);

// Gives back everything an earlier run built, so that a process can run the
// coder again from the state a fresh process starts in.
void model_reset(Run* run);
// Gives back every block of the model and no more: for a run that ends.
void model_release(Run* run);
