// Throughput of the whole coder, in-process (no file system in the loop),
// on generated inputs and, when present, the corpus: the library's buffer
// calls as a client makes them, each setting up a run of its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "kelm.h"
#include "tools/samples.h"

namespace {

// Each iteration sets up, compresses and frees from scratch, so all of that is in the measured
// time. `packed` sits outside the loop because the ratio below uses the size from the last
// iteration.
void run_compress(benchmark::State& state, const Bytes& input) {
  size_t packed = 0;
  for (auto _ : state) {
    void* output = nullptr;
    int status = kelm_compress_buffer(input.data(), input.size(), &output, &packed);
    kelm_free(output);
    if (status != KELM_OK) state.SkipWithError(kelm_status_message(status));
    benchmark::DoNotOptimize(packed);
  }
  // Counts uncompressed bytes, as the expanding benchmarks do, so speeds in both directions
  // compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
  // 4 MiB packed into 1 MiB gives 8 * 1 / 4 = 2.0 bits per byte. The test for empty input avoids
  // dividing by zero.
  state.counters["bits_per_byte"] = input.empty() ? 0.0 : 8.0 * double(packed) / double(input.size());
}

// Compresses once before the loop, so only expansion and the comparison of its result are timed.
// Every iteration reads the same `packed` block, which therefore must stay allocated until the
// loop ends.
void run_expand(benchmark::State& state, const Bytes& input) {
  void* packed = nullptr;
  size_t packed_size = 0;
  if (kelm_compress_buffer(input.data(), input.size(), &packed, &packed_size) != KELM_OK) {
    state.SkipWithError("compression failed");
  }
  for (auto _ : state) {
    void* output = nullptr;
    size_t size = 0;
    int status = kelm_expand_buffer(packed, packed_size, input.size(), &output, &size);
    // The order matters: the sizes must agree before memcmp reads that many bytes from both, and a
    // size of 0 never reaches it, so `output` may then be null.
    bool same = status == KELM_OK && size == input.size() && (size == 0 || memcmp(output, input.data(), size) == 0);
    kelm_free(output);
    if (!same) state.SkipWithError("round trip failed");
  }
  kelm_free(packed);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

// Built on the first call and kept for the whole process, so plain, framed and checksum benchmarks
// measure the same 4,194,304 bytes. Callers fetch it before their timed loop starts.
const Bytes& text_input() {
  static const Bytes input = make_text(4 << 20, 21);
  return input;
}

const Bytes& random_input() {
  static const Bytes input = make_random(1 << 20, 22);
  return input;
}

void BM_CompressText4M(benchmark::State& state) { run_compress(state, text_input()); }
void BM_ExpandText4M(benchmark::State& state) { run_expand(state, text_input()); }
void BM_CompressRandom1M(benchmark::State& state) { run_compress(state, random_input()); }
void BM_ExpandRandom1M(benchmark::State& state) { run_expand(state, random_input()); }

// At least two seconds of measuring, so that runs over megabytes are repeated enough for a steady
// average.
BENCHMARK(BM_CompressText4M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExpandText4M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CompressRandom1M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExpandRandom1M)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The trailer's cost: the same runs with the checksum and the held-back tail
// of a framed file, next to the plain ones above, and the checksum alone.
struct VectorSource {
  const Bytes* bytes;
  // Bytes already handed out; it never passes the vector's size, so the subtraction in `read`
  // cannot wrap.
  size_t at;
  // With 100 bytes and a capacity of 64, successive calls return 64, 36 and then 0, which marks
  // the end of the input.
  static ptrdiff_t read(void* user, void* buffer, size_t capacity) {
    auto* s = static_cast<VectorSource*>(user);
    size_t n = std::min(capacity, s->bytes->size() - s->at);
    memcpy(buffer, s->bytes->data() + s->at, n);
    s->at += n;
    return ptrdiff_t(n);
  }
};

int vector_append(void* user, const void* data, size_t size) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return 0;
}

Bytes framed_run(kelm_run* run, bool compress, const Bytes& input) {
  VectorSource source{&input, 0};
  Bytes output;
  // Only a guess to spare regrowth while timing: 1 MiB of packed input reserves 8 MiB. A larger
  // result still fits, as the vector grows.
  output.reserve(compress ? input.size() / 2 : input.size() * 8);
  int status = compress ? kelm_run_compress(run, VectorSource::read, &source, vector_append, &output)
                        : kelm_run_expand(run, VectorSource::read, &source, vector_append, &output);
  // Failure is reported as an empty result, dropping partial output. `run_framed` relies on this,
  // so its input must not be empty.
  if (status != KELM_OK) output.clear();
  return output;
}

// A run of its own each time, as the buffer calls above set up.
Bytes framed_run_once(bool compress, const Bytes& input) {
  kelm_run* run = kelm_run_create();
  if (run == nullptr) return {};
  // Must precede the coding call, which otherwise would run without the trailer being asked for.
  kelm_run_set_trailer(run, 1);
  Bytes result = framed_run(run, compress, input);
  kelm_run_free(run);
  return result;
}

void run_framed(benchmark::State& state, const Bytes& input, bool compress) {
  Bytes packed = framed_run_once(true, input);
  for (auto _ : state) {
    // Creating and freeing the run is timed too, which keeps the difference from the plain
    // benchmarks down to the framing.
    Bytes result = framed_run_once(compress, compress ? input : packed);
    if (result.empty()) state.SkipWithError("framed run failed");
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

void BM_CompressFramedText4M(benchmark::State& state) { run_framed(state, text_input(), true); }
void BM_ExpandFramedText4M(benchmark::State& state) { run_framed(state, text_input(), false); }
BENCHMARK(BM_CompressFramedText4M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExpandFramedText4M)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The checksum's own share of the framed cost, taken over the whole input in one call.
void BM_ChecksumText4M(benchmark::State& state) {
  const Bytes& input = text_input();
  for (auto _ : state) benchmark::DoNotOptimize(kelm_checksum(0, input.data(), input.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}
BENCHMARK(BM_ChecksumText4M)->Unit(benchmark::kMicrosecond);

// The corpus as one run per file, registered only when this clone has it.
void register_corpus() {
  std::string dir = corpus_dir();
  if (dir.empty()) return;
  for (const char* name : {"alice29.txt", "kennedy.xls", "lcet10.txt", "plrabn12.txt", "ptt5"}) {
    // The lambdas run long after this function has returned, so each holds a shared pointer, and
    // both directions use one copy of the file.
    auto input = std::make_shared<Bytes>(read_file(dir + "/" + name));
    if (input->empty()) continue;
    benchmark::RegisterBenchmark((std::string("BM_CompressCorpus/") + name).c_str(),
                                 [input](benchmark::State& state) { run_compress(state, *input); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_ExpandCorpus/") + name).c_str(),
                                 [input](benchmark::State& state) { run_expand(state, *input); })
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks are run, or the corpus ones would not be among them. The files
  // are read here, outside any timing.
  register_corpus();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
