// Fixed-width counts as the file formats store them, lowest byte first,
// whatever the machine's own order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelm::inline internal {

inline void put_le(uint8_t* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; i++) at[i] = uint8_t(value >> (8 * i));
}

inline uint64_t get_le(const uint8_t* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; i++) value |= uint64_t(at[i]) << (8 * i);
  return value;
}

}  // namespace kelm
