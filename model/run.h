// A run's life: made, its model begun for a file (and again once it has
// filled its history), and given back.
#pragma once

#include "model/state.h"

namespace kelm::inline internal {

// A run in its starting state: every table empty, as the model's beginning
// expects. Null when the heap refuses. The large tables are not cleared: a
// model writes each entry before it reads it.
Run* run_new();
// Gives back every block of the run and the run itself; takes null.
void run_delete(Run* run);
// Gives back the blocks a run keeps between models (pools, trie, queue
// nodes, history), so that the next model takes each anew.
void run_give_back(Run* run);
// Forgets everything an earlier model built and leaves one that has learned
// nothing: empty tables, pools and history, a fresh escape table and the
// order -1 context holding every symbol once. No context exists yet. The
// blocks the earlier model took stay with the run; it costs time in
// proportion to what that model used.
void run_clear_model(Run* run);
// The model as at the start of a file, its root as the current context:
// where the encoder's and the decoder's loops begin, and what they go on with once a model has filled
// its history.
void run_begin_model(Run* run);

}  // namespace kelm
