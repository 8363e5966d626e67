// What both programs share: the console texts, the files on which a run
// reads and writes, and the one way a program ends on a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/time.h>

#include "include/kelm.h"

extern const char* const KELM_NOTICE;
extern const char* const KELM_METHOD;
extern const char* const KELM_OPERANDS;

// First thing in each program, before anything is opened. Descriptors 0 to
// 2 must exist (on /dev/null when the caller closed them), or a file the
// program opens would land on one and receive console text. A console that
// goes away (a closed pipe) makes console writes fail quietly instead of
// ending the run half-way through the output file.
void console_prepare();

void print_banner(const char* name);
void print_notice();
[[noreturn]] void print_usage(char* argument0);
// Prints the message on standard output and ends the program with status -1.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Cuts the program name out of argument 0, in place, and returns it.
char* usage_name(char* argument0);

int32_t elapsed_ms(const timeval& start, const timeval& end);

void print_report_to(FILE* out, int32_t ms, int64_t in_size, int64_t out_size);
void print_restore_time_to(FILE* out, int32_t ms);

// The line a program prints when a run ends with this status: the input's
// or output's name for a failed read or write, else the run's own cause.
// The text ends with a line feed; buffer holds at least 64 bytes more than
// the longer name.
void console_failure_text(char* buffer, size_t size, int status, const char* cause, const char* input_name,
                          const char* output_name);

// An input opened for a run: a directory, which opens for reading on some
// systems and then fails on the first read, is no input.
FILE* console_open_input(const char* path);
// 1 when path names the regular file already open as `file` (same device
// and inode, whatever the path: links, "./", another spelling), 0 otherwise.
// Opening such an output would truncate the input before it is read, or mix
// console text into it. Devices such as /dev/null may be both.
int console_same_file(FILE* file, const char* path);
// The size of a regular file, 0 for anything else (a pipe, a device).
int64_t console_file_size(FILE* file);

// Callbacks of a run on stdio files.
ptrdiff_t console_read(void* file, void* buffer, size_t capacity);
int console_write(void* file, const void* data, size_t size);

// The progress display: " n%\r" every 32768 bytes, n the share of the input
// taken so far. The user value is the percent divisor, a uint64_t.
uint64_t console_percent_divisor(int64_t size);
void console_show_progress(void* divisor, unsigned long long count);
