// CRC-32C (the Castagnoli polynomial, reflected, as iSCSI and ext4 use it)
// of the bytes a run reads or writes, for the trailer of a framed file. A
// processor with a CRC-32C instruction computes it there, found out on every
// call (a few instructions: a per-block cost, and no state kept between
// calls); elsewhere eight tables take eight bytes a step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelm::inline internal {

// The checksum of `size` more bytes after those that gave `crc` (0 for
// none): checksum_update(checksum_update(0, a), b) is the checksum of a then b.
uint32_t checksum_update(uint32_t crc, const uint8_t* data, size_t size);
// The same through the tables only, whatever the processor: for tests that
// hold the two paths against each other.
uint32_t checksum_update_portable(uint32_t crc, const uint8_t* data, size_t size);
// 1 when checksum_update runs on the processor's instruction.
int checksum_has_hardware();

}  // namespace kelm
