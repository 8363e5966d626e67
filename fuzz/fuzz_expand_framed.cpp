// Expands arbitrary bytes as a framed file: a run with the trailer on, the
// input read in pieces whose sizes the first byte picks, so that the
// trailer's held-back bytes straddle reads of every size. A run may end
// well or with a damage status (damaged input, the output limit, a length or
// checksum mismatch). When it ends well, what it wrote is what a plain run
// writes from the bytes before the trailer, and a trailer it checked
// matches that output. Anything else is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kelm.h"
#include "tools/memory_callbacks.h"

namespace {

using memory_io::collect;

constexpr size_t OUTPUT_LIMIT = 128 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const size_t PIECES[] = {1, 3, 15, 16, 17, 100, 4096, size_t(1) << 20};
  Pieces source{data + 1, size - 1, PIECES[data[0] % 8], false};
  // One run for every input, framed and plain in turn.
  static kelm_run* const run = kelm_run_create();
  static std::vector<uint8_t> output;
  static std::vector<uint8_t> plain;
  if (run == nullptr) abort();
  output.clear();
  kelm_run_set_trailer(run, 1);
  int status = kelm_run_expand_limited(run, pieces_read, &source, collect, &output, OUTPUT_LIMIT);
  int checked = kelm_run_trailer_checked(run);
  if (output.size() > OUTPUT_LIMIT) fault("more output than the limit", status);
  if (status != KELM_OK && status != KELM_DAMAGED_INPUT && status != KELM_OUTPUT_LIMIT &&
      status != KELM_LENGTH_MISMATCH && status != KELM_CHECKSUM_MISMATCH)
    fault("an unexpected status", status);
  if (status != KELM_OK) return 0;

  const uint8_t* file = data + 1;
  size_t file_size = size - 1;
  size_t stream_size = file_size;
  if (checked) {
    unsigned long long length = 0;
    uint32_t checksum = 0;
    if (file_size < KELM_TRAILER_SIZE ||
        kelm_trailer_read(file + file_size - KELM_TRAILER_SIZE, &length, &checksum) != 1)
      fault("a trailer checked that is not there", status);
    stream_size -= KELM_TRAILER_SIZE;
    if (length != output.size() || checksum != kelm_checksum(0, output.data(), output.size()))
      fault("a trailer passed that does not match the output", status);
  }
  plain.clear();
  kelm_run_set_trailer(run, 0);
  Pieces whole{file, stream_size, stream_size + 1, false};
  int plain_status = kelm_run_expand_limited(run, pieces_read, &whole, collect, &plain, OUTPUT_LIMIT);
  bool same = plain_status == KELM_OK && plain == output;
  if (!same) fault("a framed run restored other bytes than a plain run of its stream", plain_status);
  return 0;
}
