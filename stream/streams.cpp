#include "stream/streams.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>

#include "model/sizes.h"
#include "programs/console.h"

StreamState streams;

// The divisor is set by the input opens; 1 keeps an output-only use of the
// module (tests, tools) from dividing by zero.
void streams_reset() {
  streams = StreamState{};
  streams.percent_divisor = 1;
}

static int64_t file_size(FILE* file) {
  long here = ftell(file);
  if (here < 0 || fseek(file, 0, SEEK_END) != 0) return 0;
  long end = ftell(file);
  fseek(file, here, SEEK_SET);
  return end < 0 ? 0 : int64_t(end);
}

int64_t byte_file_size() { return file_size(streams.byte_file); }
int64_t bit_file_size() { return file_size(streams.bit_file); }

static void setup_progress(FILE* file) {
  int64_t size = file_size(file);
  streams.percent_divisor = uint64_t((size + 99) / 100);
  if (streams.percent_divisor == 0) streams.percent_divisor = 1;
  streams.write_count = 0;
  streams.read_count = 0;
}

// A directory opens for reading on some systems and then fails on the first
// read; it is no input.
static FILE* open_for_reading(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return nullptr;
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    fclose(file);
    return nullptr;
  }
  return file;
}

int byte_attach_input(FILE* file, const char* name) {
  if (file == nullptr) return 0;
  streams.byte_file = file;
  streams.byte_path = name;
  setup_progress(file);
  return 1;
}

int bit_attach_input(FILE* file, const char* name) {
  if (file == nullptr) return 0;
  streams.bit_file = file;
  streams.bit_path = name;
  setup_progress(file);
  streams.bit_buffer = 0;
  streams.bit_count = 0;
  streams.bits_past_end = 0;
  return 1;
}

int byte_attach_output(FILE* file, const char* name) {
  if (file == nullptr) return 0;
  streams.byte_file = file;
  streams.byte_path = name;
  return 1;
}

int bit_attach_output(FILE* file, const char* name) {
  if (file == nullptr) return 0;
  streams.bit_file = file;
  streams.bit_path = name;
  streams.bit_buffer = 0;
  streams.bit_count = 0;
  return 1;
}

int stream_same_file(FILE* file, const char* path) {
  struct stat opened, named;
  if (file == nullptr || fstat(fileno(file), &opened) != 0 || stat(path, &named) != 0) return 0;
  return S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int byte_open_input(const char* path) { return byte_attach_input(open_for_reading(path), path); }
int bit_open_input(const char* path) { return bit_attach_input(open_for_reading(path), path); }
int byte_open_output(const char* path) { return byte_attach_output(fopen(path, "wb"), path); }
int bit_open_output(const char* path) { return bit_attach_output(fopen(path, "wb"), path); }

static void show_progress(uint64_t count) { printf(" %ld%%\r", long(count / streams.percent_divisor)); }

[[noreturn]] static void read_failed(const char* path) { fatal_error("Error reading %s\n", path); }
[[noreturn]] static void write_failed(const char* path) { fatal_error("Error writing %s\n", path); }

int byte_get() {
  uint64_t n = streams.read_count++;
  if ((n & PROGRESS_MASK) == 0) show_progress(n + 1);
  int c = getc_unlocked(streams.byte_file);
  if (c == EOF && ferror(streams.byte_file)) read_failed(streams.byte_path);
  return c == EOF ? -1 : c;
}

void byte_put(int byte) {
  uint64_t n = streams.write_count++;
  if ((n & PROGRESS_MASK) == 0) show_progress(streams.read_count);
  if (putc_unlocked(byte, streams.byte_file) == EOF) write_failed(streams.byte_path);
}

// Bit order flips between the coder, which works from the most significant
// bit down, and the file, which packs each byte from its least significant
// bit up.
static constexpr auto BIT_REVERSED = [] {
  std::array<uint8_t, 256> table{};
  for (int v = 0; v < 256; v++)
    for (int k = 0; k < 8; k++)
      if ((v >> k) & 1) table[v] |= uint8_t(0x80 >> k);
  return table;
}();

void bits_flush() {
  for (; streams.bit_count >= 8; streams.bit_count -= 8) {
    uint8_t byte = BIT_REVERSED[(streams.bit_buffer >> (streams.bit_count - 8)) & 0xFF];
    if (putc_unlocked(byte, streams.bit_file) == EOF) write_failed(streams.bit_path);
  }
}

void bits_put_run(int bit, uint64_t count) {
  for (; count >= 32; count -= 32) bits_put(bit != 0 ? 0xFFFFFFFFu : 0, 32);
  bits_put(bit != 0 ? (uint64_t(1) << count) - 1 : 0, int(count));
}

// The next byte of the file into the buffer: false at the end of the file.
static bool bits_load() {
  int c = getc_unlocked(streams.bit_file);
  if (c == EOF) {
    if (ferror(streams.bit_file)) read_failed(streams.bit_path);
    return false;
  }
  streams.bit_buffer = streams.bit_buffer << 8 | BIT_REVERSED[c];
  streams.bit_count += 8;
  streams.read_count++;
  return true;
}

// Bytes are read one at a time and only when their first bit is wanted, so
// that read_count, which the progress display shows, is the same as for a
// reader taking single bits.
void bits_refill(int count) {
  while (streams.bit_count < count) {
    if (!bits_load()) {
      int missing = count - streams.bit_count;
      streams.bits_past_end += uint64_t(missing);
      streams.bit_buffer <<= missing;
      streams.bit_count = count;
      return;
    }
  }
}

int bit_get() {
  // Past the end every call tries the file again.
  if (streams.bit_count == 0 && !bits_load()) {
    streams.bits_past_end++;
    return -1;
  }
  streams.bit_count--;
  return int(streams.bit_buffer >> streams.bit_count) & 1;
}

static void close_input(FILE** file) {
  if (*file != nullptr) fclose(*file);
  *file = nullptr;
}

static void close_output(FILE** file, const char* path) {
  if (*file == nullptr) return;
  bool failed = fflush(*file) != 0 || ferror(*file) != 0;
  failed = fclose(*file) != 0 || failed;
  *file = nullptr;
  if (failed) write_failed(path);
}

void byte_close_input() { close_input(&streams.byte_file); }
void byte_close_output() { close_output(&streams.byte_file, streams.byte_path); }
void bit_close_input() { close_input(&streams.bit_file); }

void bit_close_output() {
  if (streams.bit_count > 0) {
    // The last byte's unused high bits are zeros.
    bits_put(0, 8 - streams.bit_count);
    streams.bit_buffer = 0;
  }
  close_output(&streams.bit_file, streams.bit_path);
}
