// The x86-64 path of the checksum: SSE4.2's crc32 instruction, eight bytes a
// step (about 20 times the tables' speed). Compiled for SSE4.2 whatever the
// build's target, and called only where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELM_CHECKSUM_X86 1
#include <nmmintrin.h>

namespace kelm::inline internal {

__attribute__((target("sse4.2"))) inline uint32_t checksum_x86_update(uint32_t crc, const uint8_t* data,
                                                                        size_t size) {
  uint64_t state = uint32_t(~crc);
  for (; size != 0 && (uintptr_t(data) & 7) != 0; size--) state = _mm_crc32_u8(uint32_t(state), *data++);
  for (; size >= 8; size -= 8, data += 8) {
    uint64_t word;
    memcpy(&word, data, 8);
    state = _mm_crc32_u64(state, word);
  }
  for (; size != 0; size--) state = _mm_crc32_u8(uint32_t(state), *data++);
  return ~uint32_t(state);
}

inline bool checksum_x86_available() { return __builtin_cpu_supports("sse4.2"); }

}  // namespace kelm
#endif
