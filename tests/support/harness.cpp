#include "tests/support/harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "model/coding.h"
#include "programs/console.h"
#include "stream/streams.h"

namespace {

struct FatalExit {};

std::string captured_message;

[[noreturn]] void throw_fatal() { throw FatalExit{}; }

// A write-only memory file that fails once `cap` bytes are exceeded.
struct Sink {
  Bytes* bytes;
  size_t cap;
};

ssize_t sink_write(void* cookie, const char* buffer, size_t size) {
  auto* sink = static_cast<Sink*>(cookie);
  if (sink->cap != 0 && sink->bytes->size() + size > sink->cap) {
    size_t room = sink->cap - sink->bytes->size();
    sink->bytes->insert(sink->bytes->end(), buffer, buffer + room);
    errno = ENOSPC;
    return -1;
  }
  sink->bytes->insert(sink->bytes->end(), buffer, buffer + size);
  return ssize_t(size);
}

FILE* sink_open(Sink* sink) {
  cookie_io_functions_t functions{};
  functions.write = sink_write;
  return fopencookie(sink, "w", functions);
}

FILE* source_open(const Bytes& bytes) {
  // fmemopen refuses a zero-length buffer on some C libraries.
  static const uint8_t nothing = 0;
  if (bytes.empty()) {
    FILE* file = fmemopen(const_cast<uint8_t*>(&nothing), 1, "rb");
    fgetc(file);
    return file;
  }
  return fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
}

template <typename Run>
CodecResult harness_run(Run run, Bytes* output) {
  CodecResult result{true, "", {}};
  StdoutCapture capture;
  fatal_set_handler(throw_fatal);
  try {
    run();
  } catch (const FatalExit&) {
    result.ok = false;
  }
  fatal_set_handler(nullptr);
  // Whatever is still open after a failure is closed without further checks.
  if (streams.byte_file != nullptr) fclose(streams.byte_file);
  if (streams.bit_file != nullptr) fclose(streams.bit_file);
  streams_reset();
  std::string text = capture.finish();
  if (!result.ok) {
    // Only the fatal message, not the progress display before it.
    size_t cut = text.rfind('\r');
    result.message = cut == std::string::npos ? text : text.substr(cut + 1);
  }
  result.output = std::move(*output);
  return result;
}

}  // namespace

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
  return harness_run(
      [&] {
        streams_reset();
        byte_attach_input(source_open(input), "input");
        bit_attach_output(sink_open(&sink), "output");
        coding_compress();
        bit_close_output();
        byte_close_input();
      },
      &output);
}

CodecResult harness_expand_into(const Bytes& compressed, FILE* output) {
  Bytes nothing;
  return harness_run(
      [&] {
        streams_reset();
        bit_attach_input(source_open(compressed), "input");
        byte_attach_output(output, "output");
        coding_expand();
        byte_close_output();
        bit_close_input();
      },
      &nothing);
}

CodecResult harness_expand(const Bytes& compressed, size_t output_cap) {
  Bytes output;
  Sink sink{&output, output_cap};
  CodecResult result = harness_expand_into(compressed, sink_open(&sink));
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
