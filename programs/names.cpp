#include "programs/names.h"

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
