#include "stream/failure.h"

namespace kelm::inline internal {

void run_fail(int status, const char* message) { throw RunFailure{status, message}; }

int run_catch(int (*step)(void* user), void* user, RunFailure* failure) {
  *failure = RunFailure{KELM_OK, ""};
  try {
    return step(user);
  } catch (const RunFailure& caught) {
    *failure = caught;
    return caught.status;
  }
}

}  // namespace kelm
