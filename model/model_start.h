// Starting the model: empty touch tracking, empty pools and the order -1
// context holding all 256 symbols.
#pragma once

void model_start();

// Gives back everything an earlier run built, so that a process can run the
// coder again from the state a fresh process starts in.
void model_reset();
