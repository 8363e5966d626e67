// The two files of a run: the byte stream (uncompressed data) and the bit
// stream (compressed data, packed least significant bit first), with the
// progress display and the size probes of the report.
#pragma once

#include <cstdint>
#include <cstdio>

struct StreamState {
  FILE* byte_file;
  FILE* bit_file;
  const char* byte_path;  // for error messages
  const char* bit_path;
  int32_t bit_buffer;
  int32_t bit_mask;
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
void bit_put(int bit);
int bit_get();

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
