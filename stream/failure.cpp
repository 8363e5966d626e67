/*
 * Throws the failure by value; the message text is not copied.
 */
#include "stream/failure.h"

namespace kelm {

void run_fail(int status, const char* message) { throw RunFailure{status, message}; }

}  // namespace kelm
