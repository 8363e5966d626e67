// What both programs share: the console texts, the files on which a run
// reads and writes, and the ways a program ends early: on a failure or a
// signal, neither of which leaves a partial output file behind.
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
// ending the run half-way through the output file, and a file-size limit
// makes a write fail instead of killing the program. SIGINT, SIGTERM and
// SIGHUP remove an unfinished output before they end the program as they
// would have; one that was ignored when the program started (nohup) stays
// ignored.
void console_prepare();

void print_banner(const char* name);
void print_notice();
[[noreturn]] void print_usage(char* argument0);
// Prints the message on standard output, removes an unfinished output file
// and ends the program with status -1.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with the message on standard error: for a refusal because
// standard output is one of the run's files, where the message would land
// inside that file.
[[noreturn]] void fatal_conflict(const char* message);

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

// Opens the two files of a run, refusing first every pair that would lose
// data or mix console text into it: the input as the output, standard output
// as the input or the output. Ends the program with the message when one is
// refused or cannot be opened.
void console_open_files(const char* input_path, const char* output_path, FILE** input, FILE** output);
// Ends the program after a run that failed, with its line.
[[noreturn]] void console_fail_run(int status, const char* cause, const char* input_name, const char* output_name);

// An input opened for a run: a directory, which opens for reading on some
// systems and then fails on the first read, is no input.
FILE* console_open_input(const char* path);
// 1 when path names the object already open as `file` (same device and
// inode, whatever the path: links, "./", /dev/stdout, /proc/self/fd/1) and
// that object holds or carries data: a regular file, a pipe or FIFO, or a
// socket. 0 otherwise. Opening such an output would truncate the input
// before it is read, or mix console text into the data. Devices such as
// /dev/null or a terminal may be both.
int console_same_file(FILE* file, const char* path);
// The same for two open files: an input that is also standard output would
// take in the console text of its own run.
int console_same_open_file(FILE* a, FILE* b);
// The size of a regular file, -1 for anything else (a pipe, a device): its
// size cannot be known before it has been read.
int64_t console_file_size(FILE* file);

// The output of a run, created or emptied for writing, unbuffered (the run
// writes in blocks of its own). A regular file stays the run's own until
// console_keep_output: every end of the program before that, through
// fatal_error or one of the signals above, removes it, so that no partial
// file passes for a finished one. Nothing else is ever removed: not a file
// that was there and failed to open, not a device, a FIFO or a terminal.
FILE* console_open_output(const char* path);
// The output stays whatever comes: it is finished, or it holds what could be
// restored of a damaged input.
void console_keep_output();
// Closes a finished output and keeps it; a failed close is a failed write.
void console_finish_output(FILE* output, const char* path);

// Callbacks of a run on stdio files.
ptrdiff_t console_read(void* file, void* buffer, size_t capacity);
int console_write(void* file, const void* data, size_t size);

// The progress display, every 32768 bytes: " n%\r", n the share of the
// input taken so far, when its size is known; else " n bytes\r", n the bytes
// read so far. A share past 100 (a file that grew, or a system file that
// gives no size) shows the bytes too. The user value is a ConsoleProgress.
struct ConsoleProgress {
  uint64_t divisor;  // a hundredth of the input's size, rounded up; 0 when it is not known
  uint64_t ahead;    // how far a run's count is ahead of the bytes read: 1 for the byte about to be read
};
uint64_t console_percent_divisor(int64_t size);
// For an input of this size (-1: not known) and a run whose count is
// `ahead` bytes ahead of what it has read.
ConsoleProgress console_progress_for(int64_t size, uint64_t ahead);
void console_show_progress(void* progress, unsigned long long count);
