// In-process runs of the codec for tests, fuzzers and benchmarks: the same
// loops the programs run, on byte vectors, with fatal errors turned into a
// result instead of an exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct CodecResult {
  bool ok;              // false: the run ended through a fatal error
  std::string message;  // what the fatal error printed (empty when ok)
  Bytes output;         // what was written, also the part before a failure
};

CodecResult harness_compress(const Bytes& input);
// output_cap > 0 makes writing past that many bytes a fatal error.
CodecResult harness_expand(const Bytes& compressed, size_t output_cap = 0);
// The same into a stream of the caller's, which the run takes over and closes
// (a probe that watches every byte written); the result's output stays empty.
CodecResult harness_expand_into(const Bytes& compressed, FILE* output);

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

// Deterministic inputs.
Bytes make_text(size_t size, uint32_t seed);    // English-like words, lines, punctuation
Bytes make_random(size_t size, uint32_t seed);  // uniform bytes
Bytes read_file(const std::string& path);
bool write_file(const std::string& path, const Bytes& bytes);

// Where the shared corpus lies, or "" when this clone has none.
std::string corpus_dir();
std::string golden_dir();
