#include "stream/failure.h"

void run_fail(int status, const char* message) { throw RunFailure{status, message}; }
