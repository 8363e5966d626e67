// A program of the library's clients with a namespace kelm of its own, whose
// functions bear the names and types of the library's internal ones: linked
// with the static archive, it must link, keep its own functions and code
// through the library's calls. Where the library's internals were
// kelm::memory_free and so on, the archive's members clashed with these.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kelm.h"

namespace kelm {

struct Run;

int client_calls = 0;

void memory_free(void*) { client_calls++; }
Run* run_new() {
  client_calls++;
  return nullptr;
}
uint32_t checksum_update(uint32_t crc, const uint8_t*, size_t) {
  client_calls++;
  return crc;
}

}  // namespace kelm

int main() {
  const char text[] = "a client's own kelm::memory_free, kelm::run_new and kelm::checksum_update";
  void* packed = nullptr;
  size_t packed_size = 0;
  void* restored = nullptr;
  size_t restored_size = 0;
  if (kelm_compress_buffer(text, sizeof text, &packed, &packed_size) != KELM_OK ||
      kelm_expand_buffer(packed, packed_size, sizeof text, &restored, &restored_size) != KELM_OK ||
      restored_size != sizeof text || memcmp(restored, text, sizeof text) != 0) {
    printf("the round trip through the library failed\n");
    return 1;
  }
  kelm_free(packed);
  kelm_free(restored);
  // The library's checksum is its own: the client's returns crc unchanged.
  if (kelm_checksum(0, text, sizeof text) == 0 || kelm::client_calls != 0) {
    printf("the library called the client's functions\n");
    return 1;
  }
  kelm::memory_free(nullptr);
  if (kelm::run_new() != nullptr || kelm::checksum_update(7, nullptr, 0) != 7 || kelm::client_calls != 3) {
    printf("the client's own functions were not its own\n");
    return 1;
  }
  printf("a client's namespace kelm links beside libkelm.a\n");
  return 0;
}
