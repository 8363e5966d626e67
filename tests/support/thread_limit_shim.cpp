// Preloaded into a program under test: thread creation fails as it does
// under a process limit or without room for a stack, once the number of
// threads KELM_TEST_THREADS_ALLOWED lets through is made (none when unset).
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  static int made;
  const char* allowed = getenv("KELM_TEST_THREADS_ALLOWED");
  if (allowed == nullptr || made >= atoi(allowed)) return EAGAIN;
  auto next = reinterpret_cast<ThreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) return EAGAIN;
  made++;
  return next(thread, attributes, start, argument);
}
