// The two files of a run: the byte stream (uncompressed data) and the bit
// stream (compressed data, packed least significant bit first), with the
// progress display and the size probes of the report.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdio>

struct StreamState {
  FILE* byte_file;
  FILE* bit_file;
  const char* byte_path;  // for error messages
  const char* bit_path;
  // Writing: the bits not yet in a whole byte. Reading: the bits loaded and
  // not yet taken. The oldest is the highest of the low bit_count bits.
  uint64_t bit_buffer;
  int32_t bit_count;
  uint64_t read_count;
  uint64_t write_count;
  uint64_t percent_divisor;
  uint64_t bits_past_end;  // bit_get calls answered with -1
};

extern StreamState streams;

// Closes nothing: forgets every handle and counter, for a fresh run.
void streams_reset();

int byte_open_input(const char* path);
int byte_open_output(const char* path);
int bit_open_input(const char* path);
int bit_open_output(const char* path);

// The same opens on streams the caller already holds (in-memory files in
// tests and fuzzers). The module takes ownership and closes them.
int byte_attach_input(FILE* file, const char* name);
int byte_attach_output(FILE* file, const char* name);
int bit_attach_input(FILE* file, const char* name);
int bit_attach_output(FILE* file, const char* name);

int byte_get();
void byte_put(int byte);
int bit_get();

void bits_flush();

// The low `count` bits of value (0 to 32), the most significant first: the
// same file as that many bit_put calls.
inline void bits_put(uint64_t value, int count) {
  assert(count >= 0 && count <= 32 && (value >> count) == 0);
  streams.bit_buffer = streams.bit_buffer << count | value;
  streams.bit_count += count;
  if (streams.bit_count >= 8) bits_flush();
}

inline void bit_put(int bit) { bits_put(bit != 0, 1); }

// `count` copies of one bit, any number.
void bits_put_run(int bit, uint64_t count);

void bits_refill(int count);

// The next `count` bits (0 to 31), the first in the most significant place:
// the same as that many bit_get calls, except that past the end of the file
// the missing bits read as 0. Each of them counts in bits_past_end.
inline uint32_t bits_get(int count) {
  assert(count >= 0 && count <= 31);
  if (streams.bit_count < count) bits_refill(count);
  streams.bit_count -= count;
  return uint32_t(streams.bit_buffer >> streams.bit_count) & uint32_t((uint64_t(1) << count) - 1);
}

void byte_close_input();
void byte_close_output();
void bit_close_input();
void bit_close_output();

// 1 when path names the regular file already open as `file` (same device
// and inode, whatever the path: links, "./", another spelling), 0 otherwise.
// Opening such an output would truncate the input before it is read, or mix
// console text into it. Devices such as /dev/null may be both.
int stream_same_file(FILE* file, const char* path);

int64_t byte_file_size();
int64_t bit_file_size();
