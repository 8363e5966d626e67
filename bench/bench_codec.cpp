// Throughput of the whole coder, in-process (no file system in the loop),
// on generated inputs and, when present, the corpus: the library's buffer
// calls as a client makes them, each setting up a run of its own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "kelm.h"
#include "tools/samples.h"

namespace {

void run_compress(benchmark::State& state, const Bytes& input) {
  size_t packed = 0;
  for (auto _ : state) {
    void* output = nullptr;
    int status = kelm_compress_buffer(input.data(), input.size(), &output, &packed);
    kelm_free(output);
    if (status != KELM_OK) state.SkipWithError(kelm_status_message(status));
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
  state.counters["bits_per_byte"] = input.empty() ? 0.0 : 8.0 * double(packed) / double(input.size());
}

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
    bool same = status == KELM_OK && size == input.size() && (size == 0 || memcmp(output, input.data(), size) == 0);
    kelm_free(output);
    if (!same) state.SkipWithError("round trip failed");
  }
  kelm_free(packed);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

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

BENCHMARK(BM_CompressText4M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExpandText4M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CompressRandom1M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExpandRandom1M)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The corpus as one run per file, registered only when this clone has it.
void register_corpus() {
  std::string dir = corpus_dir();
  if (dir.empty()) return;
  for (const char* name : {"alice29.txt", "kennedy.xls", "lcet10.txt", "plrabn12.txt", "ptt5"}) {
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
  register_corpus();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
