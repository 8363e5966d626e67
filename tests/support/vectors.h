// The known whole compressed files: small inputs and the exact bytes the
// format gives them, which pin the coder, the model's first decisions, the
// end of the stream and the bit packing together.
#pragma once

#include <string>
#include <vector>

#include "tools/samples.h"

// A vector's input as the bytes a program reads.
inline Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct KnownVector {
  const char* input;
  Bytes compressed;
};

inline const std::vector<KnownVector>& known_vectors() {
  static const std::vector<KnownVector> vectors = {
      {"", {0xFF, 0x00}},
      {"a", {0x86, 0x39, 0x05}},
      {"abc", {0x86, 0x72, 0x64, 0x67, 0x07}},
      {"aaaa", {0x06, 0xBD, 0x3B}},
      {"abracadabra", {0x86, 0x72, 0x54, 0x96, 0xC1, 0x92, 0x4B, 0xF3, 0xD9}},
  };
  return vectors;
}
