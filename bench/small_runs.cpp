// The cost of coding small inputs, where a run's setting up weighs more than
// its bytes: the median time of many calls of the buffer call (a run made
// and freed each time) and of a kept run (made once), on 2000 bytes of text,
// of zeros and of random bytes, and on 1 byte. Built from the public header
// only, so that the same source links against an older revision's library
// (bench/small_runs.sh does, and prints the two side by side).
//
// usage: small_runs TEXT_FILE [CALLS]
//   TEXT_FILE gives the text: its first 2000 bytes. CALLS (default 301) per
//   figure, after 20 not counted. Prints one line a figure:
//   "<name> <median us> <min us> <max us>".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "kelm.h"
#include "tools/memory_callbacks.h"

namespace {

using Bytes = std::vector<uint8_t>;

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

using memory_io::collect;
using memory_io::Source;
using memory_io::source_read;

[[noreturn]] void fail(const char* what, int status) {
  fprintf(stderr, "small_runs: %s: %s\n", what, kelm_status_message(status));
  exit(1);
}

Bytes buffer_compress(const Bytes& input) {
  void* out = nullptr;
  size_t size = 0;
  int status = kelm_compress_buffer(input.data(), input.size(), &out, &size);
  if (status != KELM_OK) fail("compress_buffer", status);
  Bytes packed(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
  kelm_free(out);
  return packed;
}

// One figure: `calls` timed calls after the warm-up, median, min and max.
template <typename Call>
void figure(const char* name, int calls, Call call) {
  for (int i = 0; i < 20; i++) call();
  std::vector<double> spent(static_cast<size_t>(calls));
  for (int i = 0; i < calls; i++) {
    double start = now_us();
    call();
    spent[size_t(i)] = now_us() - start;
  }
  std::sort(spent.begin(), spent.end());
  printf("%s %.2f %.2f %.2f\n", name, spent[spent.size() / 2], spent.front(), spent.back());
  fflush(stdout);
}

void input_figures(const char* label, const Bytes& input, int calls, kelm_run* run) {
  const Bytes packed = buffer_compress(input);
  char name[64];
  snprintf(name, sizeof name, "compress_buffer/%s", label);
  figure(name, calls, [&] {
    void* out = nullptr;
    size_t size = 0;
    int status = kelm_compress_buffer(input.data(), input.size(), &out, &size);
    if (status != KELM_OK || size != packed.size()) fail("compress_buffer", status);
    kelm_free(out);
  });
  // Room reserved before the timed calls, so that a kept run's output can be
  // checked against the buffer call's without growing in them.
  Bytes sink;
  sink.reserve(packed.size() + 64);
  snprintf(name, sizeof name, "kept_run_compress/%s", label);
  figure(name, calls, [&] {
    Source source{input.data(), input.size()};
    sink.clear();
    int status = kelm_run_compress(run, source_read, &source, collect, &sink);
    if (status != KELM_OK) fail("run_compress", status);
  });
  if (sink != packed) fail("a kept run compressed other bytes than the buffer call", KELM_OK);
  snprintf(name, sizeof name, "expand_buffer/%s", label);
  figure(name, calls, [&] {
    void* out = nullptr;
    size_t size = 0;
    int status = kelm_expand_buffer(packed.data(), packed.size(), input.size(), &out, &size);
    if (status != KELM_OK || size != input.size()) fail("expand_buffer", status);
    kelm_free(out);
  });
  sink.reserve(input.size() + 64);
  snprintf(name, sizeof name, "kept_run_expand/%s", label);
  figure(name, calls, [&] {
    Source source{packed.data(), packed.size()};
    sink.clear();
    int status = kelm_run_expand(run, source_read, &source, collect, &sink);
    if (status != KELM_OK) fail("run_expand", status);
  });
  if (sink != input) fail("a kept run restored other bytes", KELM_OK);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: small_runs TEXT_FILE [CALLS]\n");
    return 2;
  }
  int calls = argc == 3 ? atoi(argv[2]) : 301;
  if (calls < 1) calls = 1;
  FILE* f = fopen(argv[1], "rb");
  if (f == nullptr) {
    fprintf(stderr, "small_runs: cannot open %s\n", argv[1]);
    return 2;
  }
  Bytes text(2000);
  size_t got = fread(text.data(), 1, text.size(), f);
  fclose(f);
  text.resize(got);
  Bytes zeros(2000, 0);
  Bytes random(2000);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint8_t& b : random) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = uint8_t(x >> 24);
  }
  Bytes one(1, 'a');
  kelm_run* run = kelm_run_create();
  if (run == nullptr) fail("run_create", KELM_OUT_OF_MEMORY);
  // The kept run codes every input in turn, larger and smaller, as a caller
  // would: no figure starts from a run that only ever saw its own input.
  input_figures("text2000", text, calls, run);
  input_figures("zeros2000", zeros, calls, run);
  input_figures("random2000", random, calls, run);
  input_figures("byte1", one, calls, run);
  figure("run_create_free", calls, [] {
    kelm_run* r = kelm_run_create();
    if (r == nullptr) fail("run_create", KELM_OUT_OF_MEMORY);
    kelm_run_free(r);
  });
  kelm_run_free(run);
  return 0;
}
