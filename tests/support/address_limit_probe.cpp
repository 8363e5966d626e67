// Run by test_buffers: one buffer call of the library under ever larger
// limits on this process's address space, from nothing beyond what is
// mapped, a mebibyte more each time, up to a limit under which it succeeds,
// then finer below that one. Prints "MARGIN STATUS WRITTEN" for each attempt: the bytes allowed beyond
// what was mapped, the call's status and the size of what it gave back.
// A process of its own, so that no heap freed by earlier tests can serve
// the call without new address space.
//
//   address_limit_probe compress   512 KiB of random bytes
//   address_limit_probe expand     the compressed form of 4 MiB of zeros
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "include/kelm.h"
#include "tools/samples.h"

namespace {

size_t probe_mapped_bytes() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
  }
  fclose(status);
  return kib * 1024;
}

int probe_call(bool compress, const Bytes& input, size_t* written) {
  void* dst = nullptr;
  int status = compress ? kelm_compress_buffer(input.data(), input.size(), &dst, written)
                        : kelm_expand_buffer(input.data(), input.size(), SIZE_MAX, &dst, written);
  kelm_free(dst);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[1], "compress") != 0 && strcmp(argv[1], "expand") != 0)) {
    fprintf(stderr, "usage: address_limit_probe compress|expand\n");
    return 2;
  }
  // A fixed threshold: large blocks freed go back to the system at once
  // instead of staying in the heap, where they would serve later calls.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const bool compress = strcmp(argv[1], "compress") == 0;
  Bytes input;
  if (compress) {
    input = make_random(size_t(1) << 19, 21);
  } else {
    Bytes zeros(size_t(4) << 20, 0);
    void* packed = nullptr;
    size_t size = 0;
    if (kelm_compress_buffer(zeros.data(), zeros.size(), &packed, &size) != KELM_OK) return 1;
    input.assign(static_cast<uint8_t*>(packed), static_cast<uint8_t*>(packed) + size);
    kelm_free(packed);
  }
  malloc_trim(0);
  const size_t base = probe_mapped_bytes();
  if (base == 0) return 1;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) return 1;
  const rlim_t unlimited = limit.rlim_cur;
  auto attempt = [&](size_t margin) {
    limit.rlim_cur = rlim_t(base + margin);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return -1;
    size_t written = 0;
    int status = probe_call(compress, input, &written);
    limit.rlim_cur = unlimited;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return -1;
    printf("%zu %d %zu\n", margin, status, written);
    return status;
  };
  const size_t COARSE = size_t(1) << 20, FINE = size_t(1) << 17;
  size_t enough = 0;
  for (;; enough += COARSE) {
    if (enough >= (size_t(512) << 20)) return 1;
    int status = attempt(enough);
    if (status < 0) return 1;
    if (status == KELM_OK) break;
  }
  // Just below the first limit that was enough, the allocation refused is
  // the last the call makes: for these inputs, the output's.
  for (size_t margin = enough > 2 * COARSE ? enough - 2 * COARSE : 0; margin < enough; margin += FINE) {
    if (attempt(margin) < 0) return 1;
  }
  return 0;
}
