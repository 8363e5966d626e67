// Fetching ahead: the model's tables are larger than the first caches, so a
// byte step asks for the lines it will read soon before it needs them.
#pragma once

namespace kelm::inline internal {

// Starts loading the line at `address` for reading. A function whose only
// effect is fetching ahead has none the language knows of: a compiler may
// find it pure and drop every call of it, as GCC does once it sees the
// whole of one. The empty volatile statement is an effect it must keep; it
// orders nothing but other such statements.
inline void fetch_line(const void* address) {
  __builtin_prefetch(address);
  asm volatile("");
}

// The same for a line about to be written.
inline void fetch_line_for_write(const void* address) {
  __builtin_prefetch(address, 1);
  asm volatile("");
}

}  // namespace kelm
