// What the callback calls need of the push codings: a run coding through
// its callbacks ends any push coding begun on it, and a run freed gives
// back the push state's blocks.
#pragma once

namespace kelm::inline internal {

struct PushState;

// Null does nothing.
void push_forget(PushState* p);
void push_free(PushState* p);

}  // namespace kelm
