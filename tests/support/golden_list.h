// A list of expected compressed forms, one line a file: the SHA-256 of the
// compressed bytes, their size, and the input's name.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct GoldenEntry {
  std::string sha256;
  size_t size;
  std::string name;
};

// Empty when the list cannot be read; lines that do not parse are skipped.
inline std::vector<GoldenEntry> read_golden(const std::string& path) {
  std::vector<GoldenEntry> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    GoldenEntry entry;
    if (fields >> entry.sha256 >> entry.size >> entry.name) entries.push_back(entry);
  }
  return entries;
}
