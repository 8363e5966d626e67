// A run's life: made, its model started (empty touch tracking, empty pools
// and the order -1 context holding all 256 symbols), reset for the next
// file, and given back.
#pragma once

#include "model/run.h"

void model_start(Run* run);

// Gives back everything an earlier run built, so that a process can run the
// coder again from the state a fresh process starts in.
void model_reset(Run* run);
// Gives back every block of the model and no more: for a run that ends.
void model_release(Run* run);

// A run in its starting state: every table empty and every count zero, as
// the model's reset expects. Null when the heap refuses. The tables are
// zero pages until a run first writes them.
Run* run_new();
// Gives back every block of the run and the run itself.
void run_delete(Run* run);
