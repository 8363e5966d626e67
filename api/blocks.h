// Blocks: an input cut into blocks, each coded as its own member by its own
// run on a worker thread, the members written in input order; and files of
// announced members restored the same way. The caller's callbacks stay on
// the calling thread, which reads, hands blocks out and writes; the workers
// only code, each on its own run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/kelm.h"

namespace kelm::inline internal {

// The announcement before a member of a file of several blocks.
void blocks_announcement_put(uint8_t* at, uint64_t member_size);
// False when the KELM_ANNOUNCEMENT_SIZE bytes at `at` are no announcement.
bool blocks_announcement_get(const uint8_t* at, uint64_t* member_size);

// The cores this process may run on: its CPU affinity, lowered by a CPU
// quota of its control group; at least 1.
unsigned blocks_cores();

}  // namespace kelm
