// What several targets share: an input read in pieces of a chosen size that
// aborts on a read after its end (the callbacks' contract), and the report
// of a fault, which stops the fuzzer on the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelm.h"

namespace {

struct Pieces {
  const uint8_t* at;
  size_t left;
  size_t piece;
  bool ended;
};

ptrdiff_t pieces_read(void* user, void* buffer, size_t capacity) {
  auto* p = static_cast<Pieces*>(user);
  if (p->ended) abort();  // the contract: no read after the end
  size_t n = p->left < capacity ? p->left : capacity;
  if (n > p->piece) n = p->piece;
  memcpy(buffer, p->at, n);
  p->at += n;
  p->left -= n;
  if (n == 0) p->ended = true;
  return ptrdiff_t(n);
}

[[noreturn]] void fault(const char* what, int status) {
  fprintf(stderr, "%s (status \"%s\")\n", what, kelm_status_message(status));
  abort();
}

}  // namespace
