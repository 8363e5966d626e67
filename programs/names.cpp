#include "programs/names.h"

#include <cstdint>
#include <cstring>

std::string names_base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string names_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string names_program(const char* argument0, const char* fallback) {
  if (argument0 == nullptr || *argument0 == '\0') return fallback;
  const char* slash = strrchr(argument0, '/');
  return slash != nullptr && slash[1] != '\0' ? slash + 1 : argument0;
}

char* names_usage(char* argument0) {
  char* cut = strrchr(argument0, '\\');
  if (cut == nullptr) cut = strrchr(argument0, '/');
  if (cut == nullptr) cut = strrchr(argument0, ':');
  char* name = cut != nullptr ? cut + 1 : argument0;
  char* dot = strrchr(name, '.');
  if (dot != nullptr) *dot = '\0';
  return name;
}

namespace {

// The length of the valid UTF-8 character at `at` that is no control, else
// 0: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t names_printable_length(const std::string& text, size_t at) {
  auto byte = [&](size_t i) { return i < text.size() ? uint8_t(text[i]) : uint8_t(0); };
  auto follows = [&](size_t i) { return (byte(i) & 0xc0) == 0x80; };
  uint8_t lead = byte(at);
  if (lead >= 0x20 && lead < 0x7f) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return follows(at + 1) && !(lead == 0xc2 && byte(at + 1) < 0xa0) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    uint8_t low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
    return byte(at + 1) >= low && byte(at + 1) <= high && follows(at + 2) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    uint8_t low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
    return byte(at + 1) >= low && byte(at + 1) <= high && follows(at + 2) && follows(at + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string names_shown(const std::string& name) {
  static const char LETTERS[] = "abtnvfr";  // for 7 to 13
  std::string shown;
  shown.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    uint8_t c = uint8_t(name[at]);
    size_t length = c == '\\' ? 0 : names_printable_length(name, at);
    if (length != 0) {
      shown.append(name, at, length);
      at += length;
      continue;
    }
    shown += '\\';
    if (c == '\\') {
      shown += '\\';
    } else if (c >= 7 && c <= 13) {
      shown += LETTERS[c - 7];
    } else {
      shown += char('0' + (c >> 6));
      shown += char('0' + ((c >> 3) & 7));
      shown += char('0' + (c & 7));
    }
    at++;
  }
  return shown;
}
