// Expands arbitrary bytes through the push calls, the input in pieces and
// the output room in blocks whose sizes the first byte picks, plain or
// framed as the second byte says, and through the callback call on the same
// run: the status, the message and every restored byte must agree. When the
// stream restores, its bytes are compressed again both ways, which must
// agree too. Anything else is a fault.
#include <climits>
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
using memory_io::Source;
using memory_io::source_read;

constexpr size_t OUTPUT_LIMIT = 128 << 10;

// The push calls over `input` in `piece`-byte pieces with `room` bytes of
// output room a call, until the end or a failure.
int push_all(kelm_run* run, const uint8_t* input, size_t size, size_t piece, size_t room, std::vector<uint8_t>* out) {
  std::vector<uint8_t> block(room);
  kelm_in in{input, 0, 0};
  size_t given = 0;
  for (size_t calls = 0; calls < 64 * (size + OUTPUT_LIMIT) + 1000; calls++) {
    if (in.pos == in.size && given < size) {
      size_t n = size - given < piece ? size - given : piece;
      in = kelm_in{input + given, n, 0};
      given += n;
    }
    kelm_out o{block.data(), room, 0};
    int status = kelm_run_push(run, &in, &o, given == size ? KELM_FINISH : KELM_CONTINUE);
    out->insert(out->end(), block.begin(), block.begin() + ptrdiff_t(o.pos));
    if (status == KELM_NEED_INPUT && given == size) fault("more input asked for after the end", status);
    if (status != KELM_NEED_INPUT && status != KELM_NEED_OUTPUT) return status;
  }
  fault("the push calls never ended", -1);
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const size_t PIECES[] = {1, 2, 7, 16, 17, 300, 4096, size_t(1) << 20};
  static const size_t ROOMS[] = {1, 2, 3, 64, 1000, 65535, 65537, size_t(1) << 18};
  static kelm_run* run = kelm_run_create();
  if (run == nullptr) return 0;
  size_t piece = PIECES[data[0] % 8];
  size_t room = ROOMS[(data[0] >> 3) % 8];
  bool framed = (data[1] & 1) != 0;
  const uint8_t* file = data + 2;
  size_t file_size = size - 2;
  kelm_run_set_trailer(run, framed);

  Source source{file, file_size};
  std::vector<uint8_t> expected;
  int expected_status = kelm_run_expand_limited(run, source_read, &source, collect, &expected, OUTPUT_LIMIT);
  std::string expected_message = kelm_run_message(run);
  unsigned long long expected_written = kelm_run_bytes_written(run);

  std::vector<uint8_t> pushed;
  if (kelm_run_expand_begin(run, OUTPUT_LIMIT) != KELM_OK) fault("no expansion begun", -1);
  int status = push_all(run, file, file_size, piece, room, &pushed);
  if (status != expected_status) fault("another status than the callback call's", status);
  if (expected_message != kelm_run_message(run)) fault("another message than the callback call's", status);
  if (pushed != expected) fault("other restored bytes than the callback call's", status);
  if (status == KELM_OK && kelm_run_bytes_written(run) != expected_written) fault("another count written", status);
  if (status != KELM_OK) return 0;

  source = Source{expected.data(), expected.size()};
  std::vector<uint8_t> packed;
  if (kelm_run_compress(run, source_read, &source, collect, &packed) != KELM_OK) fault("compressing failed", -1);
  std::vector<uint8_t> repacked;
  if (kelm_run_compress_begin(run) != KELM_OK) fault("no compression begun", -1);
  status = push_all(run, expected.data(), expected.size(), piece, room, &repacked);
  if (status != KELM_OK || repacked != packed) fault("push compression differs from the callback call's", status);
  return 0;
}
