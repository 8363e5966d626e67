#include "tests/support/harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "api/run_coding.h"
#include "include/kelm.h"
#include "model/coding.h"
#include "programs/console.h"
#include "stream/failure.h"
#include "stream/streams.h"
#include "tests/support/test_run.h"

namespace {

struct Source {
  const Bytes* bytes;
  size_t at;
};

ptrdiff_t source_read(void* user, void* buffer, size_t capacity) {
  auto* source = static_cast<Source*>(user);
  size_t n = std::min(capacity, source->bytes->size() - source->at);
  if (n != 0) memcpy(buffer, source->bytes->data() + source->at, n);
  source->at += n;
  return ptrdiff_t(n);
}

// Writes into memory and fails once `cap` bytes are exceeded (0: never),
// keeping what fits, as a full disk does.
struct Sink {
  Bytes* bytes;
  size_t cap;
};

int sink_write(void* user, const void* data, size_t size) {
  auto* sink = static_cast<Sink*>(user);
  const auto* from = static_cast<const uint8_t*>(data);
  if (sink->cap != 0 && sink->bytes->size() + size > sink->cap) {
    sink->bytes->insert(sink->bytes->end(), from, from + (sink->cap - sink->bytes->size()));
    return 1;
  }
  sink->bytes->insert(sink->bytes->end(), from, from + size);
  return 0;
}

int file_write(void* user, const void* data, size_t size) {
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
  Source source{&input, 0};
  // On the tests' run, which they may watch meanwhile and look into after.
  RunOutcome outcome = direction == COMPRESS ? run_compress(run, source_read, &source, write, write_user)
                                             : run_expand(run, source_read, &source, write, write_user, UINT64_MAX);
  if (outcome.status != KELM_OK) harness_failed(&result, outcome.status, outcome.message);
  return result;
}

}  // namespace

const char* const DAMAGED_INPUT_MESSAGE = "Damaged input file\n";

StdoutCapture::StdoutCapture() {
  fflush(stdout);
  saved_ = dup(fileno(stdout));
  temp_ = tmpfile();
  if (temp_ != nullptr) dup2(fileno(temp_), fileno(stdout));
}

std::string StdoutCapture::finish() {
  if (saved_ < 0) return text_;
  fflush(stdout);
  dup2(saved_, fileno(stdout));
  close(saved_);
  saved_ = -1;
  if (temp_ != nullptr) {
    rewind(temp_);
    for (int c = fgetc(temp_); c != EOF; c = fgetc(temp_)) text_.push_back(char(c));
    fclose(temp_);
    temp_ = nullptr;
  }
  return text_;
}

CodecResult harness_compress(const Bytes& input) {
  Bytes output;
  Sink sink{&output, 0};
  CodecResult result = harness_run(COMPRESS, input, sink_write, &sink);
  result.output = std::move(output);
  return result;
}

CodecResult harness_expand_into(const Bytes& compressed, FILE* output) {
  CodecResult result = harness_run(EXPAND, compressed, file_write, output);
  if (fclose(output) != 0 && result.ok) result = CodecResult{false, "Error writing output\n", {}};
  return result;
}

CodecResult harness_expand_watched(const Bytes& compressed, const std::function<void(uint8_t)>& each_byte) {
  CodecResult result{true, "", {}};
  Source source{&compressed, 0};
  streams_start(&run->streams, source_read, &source, nullptr, nullptr);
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
  Bytes output;
  Sink sink{&output, output_cap};
  CodecResult result = harness_run(EXPAND, compressed, sink_write, &sink);
  result.output = std::move(output);
  return result;
}

Bytes make_random(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    b = uint8_t(state >> 56);
  }
  return bytes;
}

Bytes make_text(size_t size, uint32_t seed) {
  static const char* const words[] = {
      "the",    "of",     "and",    "to",      "in",     "a",       "is",    "that",   "for",     "it",
      "as",     "was",    "with",   "be",      "by",     "on",      "not",   "he",     "this",    "are",
      "or",     "his",    "from",   "at",      "which",  "but",     "have",  "an",     "had",     "they",
      "you",    "were",   "their",  "one",     "all",    "we",      "can",   "her",    "has",     "there",
      "been",   "if",     "more",   "when",    "will",   "would",   "who",   "so",     "no",      "river",
      "garden", "letter", "window", "morning", "silver", "station", "quiet", "harbour", "careful", "measure",
      "number", "winter", "little", "between", "through", "against", "under", "country", "question", "answer"};
  const size_t word_count = sizeof words / sizeof words[0];
  Bytes bytes;
  bytes.reserve(size + 16);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
  auto next = [&state](uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t((state >> 33) % bound);
  };
  size_t line = 0;
  bool capital = true;
  while (bytes.size() < size) {
    // Skewed word choice, as in real text: small indexes are common.
    uint32_t pick = next(uint32_t(word_count));
    pick = next(pick + 1);
    std::string word = words[pick];
    if (next(50) == 0) word += std::to_string(next(2000));
    if (capital) word[0] = char(word[0] - 'a' + 'A');
    capital = false;
    for (char c : word) bytes.push_back(uint8_t(c));
    line += word.size() + 1;
    uint32_t mark = next(24);
    if (mark == 0) {
      bytes.push_back('.');
      capital = true;
    } else if (mark == 1) {
      bytes.push_back(',');
    }
    if (line > 60 + next(15)) {
      bytes.push_back('\n');
      line = 0;
    } else {
      bytes.push_back(' ');
    }
  }
  bytes.resize(size);
  return bytes;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

static std::string existing_dir(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? path : "";
}

std::string corpus_dir() { return existing_dir(std::string(KELM_SHARED_DIR) + "/corpus/canterbury"); }
std::string golden_dir() { return existing_dir(std::string(KELM_SHARED_DIR) + "/golden"); }
