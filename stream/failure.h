// How a run ends early. A failure found anywhere in a run (a callback's
// error, damaged input, the heap refusing a block) unwinds straight to the
// run_catch of the call that started the run, which turns it into a
// status: the per-byte path carries no error codes, and the run object,
// which owns every block, is left for the next run or for freeing.
#pragma once

#include "include/kelm.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace kelm::inline internal {

struct RunFailure {
  int status;           // one of the KELM_ statuses, never KELM_OK
  const char* message;  // the exact cause, a constant text
};

[[noreturn]] void run_fail(int status, const char* message);

// Calls step(user) with the run's failures caught, the one place they are:
// the step's own result, or the status of a failure that unwound it. Sets
// *failure to that failure, or to KELM_OK and "" when there was none.
int run_catch(int (*step)(void* user), void* user, RunFailure* failure);

}  // namespace kelm

// Put before a catch (...) around a caller's callback: the unwinding of a
// thread being cancelled inside it must go on to the thread's end, never be
// taken for the callback's exception.
#if defined(__GLIBCXX__)
#define KELM_PASS_CANCELLATION \
  catch (const abi::__forced_unwind&) { throw; }
#else
#define KELM_PASS_CANCELLATION
#endif
