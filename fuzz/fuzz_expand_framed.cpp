// Expands arbitrary bytes as a framed file: a run with the trailer on, the
// input read in pieces whose sizes the first byte picks, so that the
// trailer's held-back bytes straddle reads of every size. A run may end
// well or with a damage status (damaged input, the output limit, a length or
// checksum mismatch). When it ends well, what it wrote is what a plain run
// writes from the bytes before the trailer, and a trailer it checked
// matches that output; a file of several members holds for each member, from
// the last back. Anything else is a fault.
#include <algorithm>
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

  // From the last member back: each is checked as a file of one member
  // against its share of the output's end, and the bytes before it must
  // restore, framed, to the rest.
  const uint8_t* file = data + 1;
  size_t file_size = size - 1;
  size_t output_end = output.size();
  static std::vector<uint8_t> head;
  for (;;) {
    unsigned long long members = kelm_run_member_count(run);
    size_t start = size_t(kelm_run_member_offset(run));
    if (members == 0 || start > file_size || (members == 1) != (start == 0))
      fault("a member count or offset that does not fit the file", status);
    size_t stream_size = file_size;
    size_t share = output_end;
    if (checked) {
      unsigned long long length = 0;
      uint32_t checksum = 0;
      if (file_size < start + KELM_TRAILER_SIZE ||
          kelm_trailer_read(file + file_size - KELM_TRAILER_SIZE, &length, &checksum) != 1)
        fault("a trailer checked that is not there", status);
      stream_size -= KELM_TRAILER_SIZE;
      if (length > output_end ||
          checksum != kelm_checksum(0, output.data() + output_end - length, size_t(length)))
        fault("a trailer passed that does not match the output", status);
      share = size_t(length);
    } else if (members != 1) {
      fault("a file of several members without a checked last trailer", status);
    }
    if (members == 1 && share != output_end) fault("a member's trailer passed that does not give all of the output", status);
    plain.clear();
    kelm_run_set_trailer(run, 0);
    Pieces whole{file + start, stream_size - start, stream_size - start + 1, false};
    int plain_status = kelm_run_expand_limited(run, pieces_read, &whole, collect, &plain, OUTPUT_LIMIT);
    bool same = plain_status == KELM_OK && plain.size() == share &&
                std::equal(plain.begin(), plain.end(), output.begin() + ptrdiff_t(output_end - share));
    if (!same) fault("a framed run restored other bytes than a plain run of its stream", plain_status);
    if (members == 1) return 0;
    output_end -= share;
    file_size = start;
    head.clear();
    kelm_run_set_trailer(run, 1);
    Pieces before{file, file_size, 4096, false};
    status = kelm_run_expand_limited(run, pieces_read, &before, collect, &head, OUTPUT_LIMIT);
    checked = kelm_run_trailer_checked(run);
    bool head_same = status == KELM_OK && head.size() == output_end &&
                     std::equal(head.begin(), head.end(), output.begin());
    if (!head_same) fault("the members before the last do not restore to the output before its share", status);
  }
}
