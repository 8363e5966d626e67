// Expands arbitrary bytes through the blocks calls, after a first byte that
// picks the size of each read: on one thread (the calling one) and on three,
// each object kept across inputs, output limited to 128 KiB. A job may end
// well or with a damage status (damaged input, the output limit, a length or
// checksum mismatch). The two objects must agree on the status, the message
// and every byte written, whatever the threads' timing; an input without
// announcements must restore as a framed run restores it. Anything else is
// a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kelm.h"
#include "tools/memory_callbacks.h"

namespace {

using memory_io::collect;

constexpr size_t OUTPUT_LIMIT = 128 << 10;

struct Job {
  int status;
  std::string message;
  std::vector<uint8_t> output;
};

Job expand(kelm_blocks* blocks, const uint8_t* file, size_t size, size_t piece) {
  Job job;
  Pieces source{file, size, piece, false};
  job.status = kelm_blocks_expand(blocks, pieces_read, &source, collect, &job.output, OUTPUT_LIMIT);
  job.message = kelm_blocks_message(blocks);
  if (kelm_blocks_bytes_written(blocks) != job.output.size()) fault("a written count other than the bytes written", 0);
  if (job.output.size() > OUTPUT_LIMIT) fault("more output than the limit", job.status);
  return job;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const size_t PIECES[] = {1, 3, 24, 25, 26, 100, 4096, size_t(1) << 20};
  static kelm_blocks* const alone = kelm_blocks_create(1, 1 << 16);
  static kelm_blocks* const three = kelm_blocks_create(3, 1 << 16);
  static kelm_run* const run = kelm_run_create();
  if (alone == nullptr || three == nullptr || run == nullptr) abort();
  const uint8_t* file = data + 1;
  size_t file_size = size - 1;
  size_t piece = PIECES[data[0] % 8];
  Job one = expand(alone, file, file_size, piece);
  if (one.status != KELM_OK && one.status != KELM_DAMAGED_INPUT && one.status != KELM_OUTPUT_LIMIT &&
      one.status != KELM_LENGTH_MISMATCH && one.status != KELM_CHECKSUM_MISMATCH)
    fault("an unexpected status", one.status);
  Job many = expand(three, file, file_size, PIECES[(data[0] / 8) % 8]);
  if (many.status != one.status || many.message != one.message || many.output != one.output)
    fault("three threads and one disagree", many.status);
  bool announced = file_size >= KELM_ANNOUNCEMENT_SIZE && file[0] == 0xFF && file[1] == 0x00 && file[2] == 0xA5;
  if (!announced) {
    Job framed;
    Pieces source{file, file_size, piece, false};
    kelm_run_set_trailer(run, 1);
    framed.status = kelm_run_expand_limited(run, pieces_read, &source, collect, &framed.output, OUTPUT_LIMIT);
    framed.message = kelm_run_message(run);
    if (framed.status != one.status || framed.message != one.message || framed.output != one.output)
      fault("an input without announcements restored otherwise than by a framed run", one.status);
  }
  return 0;
}
