// In-process runs of the codec for the tests: the library's runs on byte
// vectors, on the tests' run, with a failure given as the line the program
// would print for it. The sample inputs come with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tools/samples.h"

struct CodecResult {
  bool ok;              // false: the run failed
  std::string message;  // the program's line for the failure (empty when ok)
  Bytes output;         // what was written, also the part before a failure
};

CodecResult harness_compress(const Bytes& input);
// output_cap > 0 makes writing past that many bytes fail, as a full disk.
CodecResult harness_expand(const Bytes& compressed, size_t output_cap = 0);
// The same into a stream of the caller's, which is closed after the run (a
// probe that watches every byte written); the result's output stays empty.
CodecResult harness_expand_into(const Bytes& compressed, FILE* output);
// The expansion loop byte by byte on the tests' run, calling each_byte once
// every byte is decoded, before the next is begun: a test can look at the
// decoder's state there.
CodecResult harness_expand_watched(const Bytes& compressed, const std::function<void(uint8_t)>& each_byte);

// Points standard output at a scratch file until finish() (or the end of the
// object); whatever else prints meanwhile is caught too.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture() { finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string finish();

 private:
  int saved_ = -1;
  FILE* temp_ = nullptr;
  std::string text_;
};

extern const char* const DAMAGED_INPUT_MESSAGE;
