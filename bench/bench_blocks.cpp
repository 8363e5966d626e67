// The blocks calls on a file, one measurement per process so that the peak
// resident memory is that of one job:
//   kelm_bench_blocks compress FILE OUT BLOCK_MIB THREADS
//   kelm_bench_blocks expand IN BLOCK_MIB THREADS ORIGINAL
//   kelm_bench_blocks sizes FILE BLOCK_MIB...
// compress and expand print "seconds peak_kib output_bytes" (the wall time
// of the call alone; expand checks the restored bytes against ORIGINAL by
// their CRC-32C and length, without holding them). sizes prints the file's
// size, the size of one framed stream of it and the size of its blocks for
// each block size, all coded on one thread per core.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelm.h"

namespace {

struct FileSource {
  FILE* file;
  uint32_t checksum;
  unsigned long long length;
};

ptrdiff_t file_read(void* user, void* buffer, size_t capacity) {
  auto* source = static_cast<FileSource*>(user);
  size_t n = fread(buffer, 1, capacity, source->file);
  if (n == 0 && ferror(source->file)) return -1;
  source->checksum = kelm_checksum(source->checksum, buffer, n);
  source->length += n;
  return ptrdiff_t(n);
}

struct Sink {
  FILE* file;  // null: only counted and checked
  uint32_t checksum;
  unsigned long long length;
};

int sink_write(void* user, const void* data, size_t size) {
  auto* sink = static_cast<Sink*>(user);
  sink->checksum = kelm_checksum(sink->checksum, data, size);
  sink->length += size;
  return sink->file != nullptr && fwrite(data, 1, size, sink->file) != size ? 1 : 0;
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

FILE* open_or_die(const char* path, const char* mode) {
  FILE* file = fopen(path, mode);
  if (file == nullptr) {
    perror(path);
    exit(1);
  }
  return file;
}

unsigned long long mib(const char* text) { return strtoull(text, nullptr, 10) << 20; }

int job(bool compress, const char* in_path, FILE* out, unsigned long long block, unsigned threads, Sink* sink,
        double* seconds) {
  kelm_blocks* blocks = kelm_blocks_create(threads, block);
  if (blocks == nullptr) {
    fprintf(stderr, "no blocks object\n");
    exit(1);
  }
  FileSource source{open_or_die(in_path, "rb"), 0, 0};
  *sink = Sink{out, 0, 0};
  auto start = std::chrono::steady_clock::now();
  int status = compress ? kelm_blocks_compress(blocks, file_read, &source, sink_write, sink)
                        : kelm_blocks_expand(blocks, file_read, &source, sink_write, sink, ~0ULL);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != KELM_OK) fprintf(stderr, "%s: %s\n", in_path, kelm_blocks_message(blocks));
  if (threads != 0 && kelm_blocks_threads(blocks) != threads)
    fprintf(stderr, "coded on %u threads, not %u\n", kelm_blocks_threads(blocks), threads);
  fclose(source.file);
  kelm_blocks_free(blocks);
  return status;
}

// One framed stream of the whole file, as klm writes a file of one block.
unsigned long long one_stream(const char* path) {
  kelm_run* run = kelm_run_create();
  kelm_run_set_trailer(run, 1);
  FileSource source{open_or_die(path, "rb"), 0, 0};
  Sink sink{nullptr, 0, 0};
  int status = kelm_run_compress(run, file_read, &source, sink_write, &sink);
  fclose(source.file);
  kelm_run_free(run);
  if (status != KELM_OK) exit(1);
  return sink.length;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  double seconds = 0;
  Sink sink{};
  if (mode == "compress" && argc == 6) {
    FILE* out = open_or_die(argv[3], "wb");
    int status = job(true, argv[2], out, mib(argv[4]), unsigned(atoi(argv[5])), &sink, &seconds);
    if (fclose(out) != 0 || status != KELM_OK) return 1;
    printf("%.3f %ld %llu\n", seconds, peak_kib(), sink.length);
    return 0;
  }
  if (mode == "expand" && argc == 6) {
    int status = job(false, argv[2], nullptr, mib(argv[3]), unsigned(atoi(argv[4])), &sink, &seconds);
    FileSource original{open_or_die(argv[5], "rb"), 0, 0};
    static char buffer[1 << 16];
    while (file_read(&original, buffer, sizeof buffer) > 0) {
    }
    fclose(original.file);
    if (status != KELM_OK || original.length != sink.length || original.checksum != sink.checksum) {
      fprintf(stderr, "%s: restored bytes differ from %s\n", argv[2], argv[5]);
      return 1;
    }
    printf("%.3f %ld %llu\n", seconds, peak_kib(), sink.length);
    return 0;
  }
  if (mode == "sizes" && argc >= 4) {
    FileSource measure{open_or_die(argv[2], "rb"), 0, 0};
    static char buffer[1 << 16];
    while (file_read(&measure, buffer, sizeof buffer) > 0) {
    }
    fclose(measure.file);
    printf("%llu %llu", measure.length, one_stream(argv[2]));
    for (int i = 3; i < argc; i++) {
      if (job(true, argv[2], nullptr, mib(argv[i]), 0, &sink, &seconds) != KELM_OK) return 1;
      printf(" %llu", sink.length);
    }
    printf("\n");
    return 0;
  }
  fprintf(stderr,
          "usage: kelm_bench_blocks compress FILE OUT BLOCK_MIB THREADS\n"
          "       kelm_bench_blocks expand IN BLOCK_MIB THREADS ORIGINAL\n"
          "       kelm_bench_blocks sizes FILE BLOCK_MIB...\n");
  return 2;
}
