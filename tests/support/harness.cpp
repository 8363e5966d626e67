/*
 * Feeds byte vectors to the codec on the one shared run and folds how it ended into a CodecResult.
 * Compression and plain expansion go through harness_run, which leaves output empty for its
 * callers to fill from their sink. The watched expansion drives the decoder itself and so has to
 * catch RunFailure. StdoutCapture stands apart, swapping the descriptor beneath stdout and later
 * restoring it.
 */
#include "tests/support/harness.h"

#include <unistd.h>

#include <cstdio>

#include "api/run_coding.h"
#include "include/kelm.h"
#include "model/coding.h"
#include "programs/console.h"
#include "stream/failure.h"
#include "stream/streams.h"
#include "tests/support/memory_io.h"
#include "tests/support/test_run.h"

using namespace kelm;

namespace {

int file_write(void* user, const void* data, size_t size) {
  // With an item size of 1 fwrite returns bytes, so a short write counts as failure and an empty
  // one as success.
  return fwrite(data, 1, size, static_cast<FILE*>(user)) == size ? 0 : 1;
}

enum Direction { COMPRESS, EXPAND };

// A failed run's result: the line the program would print, on a run named
// input and output.
void harness_failed(CodecResult* result, int status, const char* cause) {
  char text[256];
  console_failure_text(text, sizeof text, status, cause, "input", "output");
  result->ok = false;
  result->message = text;
}

CodecResult harness_run(Direction direction, const Bytes& input, kelm_write_fn write, void* write_user) {
  CodecResult result{true, "", {}};
  MemorySource source{input};
  // On the tests' run, which they may watch meanwhile and look into after.
  RunOutcome outcome = direction == COMPRESS
                           ? run_compress(run, MemorySource::read, &source, write, write_user)
                           : run_expand(run, MemorySource::read, &source, write, write_user, UINT64_MAX);
  if (outcome.status != KELM_OK) harness_failed(&result, outcome.status, outcome.message);
  return result;
}

}  // namespace

const char* const DAMAGED_INPUT_MESSAGE = "Damaged input file\n";

StdoutCapture::StdoutCapture() {
  // Text buffered earlier must leave before the swap, or it would land in the capture.
  fflush(stdout);
  saved_ = dup(fileno(stdout));
  temp_ = tmpfile();
  if (temp_ != nullptr) dup2(fileno(temp_), fileno(stdout));
}

std::string StdoutCapture::finish() {
  // A saved_ of -1 marks the capture as finished, so the destructor's call after an explicit one
  // changes nothing.
  if (saved_ < 0) return text_;
  fflush(stdout);
  dup2(saved_, fileno(stdout));
  close(saved_);
  saved_ = -1;
  if (temp_ != nullptr) {
    // Both descriptors share one file offset, which the captured writes left at the end.
    rewind(temp_);
    for (int c = fgetc(temp_); c != EOF; c = fgetc(temp_)) text_.push_back(char(c));
    fclose(temp_);
    temp_ = nullptr;
  }
  return text_;
}

CodecResult harness_compress(const Bytes& input) {
  MemorySink sink;
  CodecResult result = harness_run(COMPRESS, input, MemorySink::write, &sink);
  result.output = std::move(sink.bytes);
  return result;
}

CodecResult harness_expand_into(const Bytes& compressed, FILE* output) {
  CodecResult result = harness_run(EXPAND, compressed, file_write, output);
  // Buffered bytes may fail only at fclose, so it runs first in the condition, even after a failed
  // run, whose own message is kept.
  if (fclose(output) != 0 && result.ok) result = CodecResult{false, "Error writing output\n", {}};
  return result;
}

CodecResult harness_expand_watched(const Bytes& compressed, const std::function<void(uint8_t)>& each_byte) {
  CodecResult result{true, "", {}};
  MemorySource source{compressed};
  streams_start(&run->streams, MemorySource::read, &source, nullptr, nullptr);
  try {
    coding_start(run);
    decoder_start(&run->coder, &run->streams);
    for (int byte = coding_decode_byte(run); byte >= 0; byte = coding_decode_byte(run)) {
      result.output.push_back(uint8_t(byte));
      each_byte(uint8_t(byte));
    }
  } catch (const RunFailure& failure) {
    harness_failed(&result, failure.status, failure.message);
  }
  return result;
}

CodecResult harness_expand(const Bytes& compressed, size_t output_cap) {
  MemorySink sink;
  // With a cap of 10, two writes of 8 keep 8 and then 2 bytes, and the second fails.
  if (output_cap != 0) sink.fail_at = output_cap;
  CodecResult result = harness_run(EXPAND, compressed, MemorySink::write, &sink);
  result.output = std::move(sink.bytes);
  return result;
}
