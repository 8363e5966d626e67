#include "tools/samples.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

Bytes make_random(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is taken because the low bits of a generator modulo a power of two repeat after
    // short periods.
    b = uint8_t(state >> 56);
  }
  return bytes;
}

Bytes make_pinning(size_t size, uint32_t seed, size_t period, size_t unique, bool repeat) {
  Bytes filler = repeat ? make_text(period, seed + 1) : Bytes(period, 0);
  Bytes noise = make_random(size / period * unique + unique, seed);
  Bytes bytes(size);
  size_t next_noise = 0;
  for (size_t i = 0; i < size; i++) {
    size_t offset = i % period;
    bytes[i] = offset < unique ? noise[next_noise++] : filler[offset];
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
    // Every draw advances the one shared state, so adding, dropping or reordering a call changes
    // all text after it. The bound must not be zero.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t((state >> 33) % bound);
  };
  size_t line = 0;
  bool capital = true;
  while (bytes.size() < size) {
    // Skewed word choice, as in real text: small indexes are common.
    uint32_t pick = next(uint32_t(word_count));
    // The second draw falls in 0 to the first: a first draw of 9 leaves indexes 0 to 9, so index 0
    // is reachable from every first draw and the last index from just one.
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
  // The loop ends on a whole word and its separator, so this cuts the excess.
  bytes.resize(size);
  return bytes;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, just like one of no bytes.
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
