#include "stream/checksum.h"

#include <array>

#include "stream/checksum_x86.h"

namespace kelm::inline internal {

namespace {

constexpr uint32_t CRC32C_REFLECTED = 0x82F63B78u;

// TABLES[k][b]: the checksum of byte b followed by k zero bytes, so that
// eight bytes fold in with eight look-ups and no dependency between them.
constexpr auto TABLES = [] {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = b;
    // The mask is all ones when the bit shifted out is 1, else zero.
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (CRC32C_REFLECTED & (0u - (c & 1)));
    t[0][b] = c;
  }
  for (int k = 1; k < 8; k++)
    for (uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}();

}  // namespace

uint32_t checksum_update_portable(uint32_t crc, const uint8_t* data, size_t size) {
  // Undoes the last call's final complement; a crc of 0 starts from all ones.
  uint32_t c = ~crc;
  for (; size >= 8; size -= 8, data += 8) {
    uint32_t low = c ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                        uint32_t(data[3]) << 24);
    // data[0] has seven bytes of the step after it, hence TABLES[7]; data[7] has none, hence
    // TABLES[0].
    c = TABLES[7][low & 0xFF] ^ TABLES[6][(low >> 8) & 0xFF] ^ TABLES[5][(low >> 16) & 0xFF] ^
        TABLES[4][low >> 24] ^ TABLES[3][data[4]] ^ TABLES[2][data[5]] ^ TABLES[1][data[6]] ^ TABLES[0][data[7]];
  }
  for (; size != 0; size--) c = (c >> 8) ^ TABLES[0][(c ^ *data++) & 0xFF];
  return ~c;
}

int checksum_has_hardware() {
#ifdef KELM_CHECKSUM_X86
  return checksum_x86_available() ? 1 : 0;
#else
  return 0;
#endif
}

uint32_t checksum_update(uint32_t crc, const uint8_t* data, size_t size) {
  // Either path would also give crc back unchanged here.
  if (size == 0) return crc;
#ifdef KELM_CHECKSUM_X86
  if (checksum_x86_available()) return checksum_x86_update(crc, data, size);
#endif
  return checksum_update_portable(crc, data, size);
}

}  // namespace kelm
