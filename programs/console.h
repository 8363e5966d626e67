// What Kelm and UnKelm share: the console texts, the files on which a run
// reads and writes, and the ways a program ends early: on a failure or a
// signal, neither of which leaves a partial output file behind. klm shares
// only console_prepare; the outputs' life (programs/output.h), the same-file
// checks (programs/run_files.h), the progress (programs/progress.h) and the
// name cutting (programs/names.h) are all three programs'.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/time.h>

#include "include/kelm.h"

// What tells Kelm from UnKelm.
struct ConsoleProgram {
  const char* name;   // in the banner
  const char* doing;  // the first word of the line that names the files
  bool compress;      // else it restores
};
// The whole of Kelm or UnKelm: operands checked, the two files opened, one
// run, its report. Ends the program on every failure; 0 after a run that
// succeeded.
int console_main(int argc, char** argv, const ConsoleProgram& program);

extern const char* const KELM_NOTICE;
extern const char* const KELM_METHOD;
extern const char* const KELM_OPERANDS;

// First thing in each program, before anything is opened. Descriptors 0 to
// 2 must exist (on /dev/null when the caller closed them), or a file the
// program opens would land on one and receive console text. Then the
// signals of programs/unfinished.h: a console that goes away (a closed
// pipe) makes console writes fail quietly instead of ending the run
// half-way through the output file, and every other ending signal removes
// an unfinished output before it ends the program as it would have.
void console_prepare();

// Before any text of a run, as any text could land in one of its files:
// ends the program with status -1 when standard output or standard error
// is the input or the output, or when the input is the output. Two are one
// when they are the same object (same device and inode, whatever the path:
// links, "./", /dev/stdout, /proc/self/fd/1) and that object holds or
// carries data: a regular file, a pipe or FIFO, or a socket. Writing such an
// output would truncate the input before it is read, and console text on
// such a stream would go into the data. Devices such as /dev/null or a
// terminal may be both. The message goes where it can do no harm: a
// refusal for standard output on standard error, after the banner of
// `program`, and one for standard error on standard output; nowhere when
// both streams are files of the run. The input and the output as one file
// is told on standard output after the banner, as the open failures are.
void console_check_operands(const char* program, const char* input_path, const char* output_path);

void print_banner(const char* name);
void print_notice();
[[noreturn]] void print_usage(char* argument0);
// Removes an unfinished output file, prints the message on standard output
// and ends the program with status -1.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

int32_t elapsed_ms(const timeval& start, const timeval& end);

void print_report_to(FILE* out, int32_t ms, int64_t in_size, int64_t out_size);
void print_restore_time_to(FILE* out, int32_t ms);

// The line a program prints when a run ends with this status: the input's
// or output's name for a failed read or write, else the run's own cause.
// The text ends with a line feed; buffer holds at least 64 bytes more than
// the longer name.
void console_failure_text(char* buffer, size_t size, int status, const char* cause, const char* input_name,
                          const char* output_name);

// Opens the two files of a run, after console_check_operands, whose checks
// it makes again on the input it opened: a name may have come to mean
// another file in between. Ends the program with the message when a file is
// refused or cannot be opened.
void console_open_files(const char* input_path, const char* output_path, FILE** input, FILE** output);
// Ends the program after a run that failed, with its line.
[[noreturn]] void console_fail_run(int status, const char* cause, const char* input_name, const char* output_name);

// An input opened for a run: a directory, which opens for reading on some
// systems and then fails on the first read, is no input.
FILE* console_open_input(const char* path);
// The size of a regular file, -1 for anything else (a pipe, a device): its
// size cannot be known before it has been read.
int64_t console_file_size(FILE* file);

// The output of a run, created or emptied for writing, unbuffered (the run
// writes in blocks of its own). A regular file stays the run's own until
// console_keep_output: every end of the program before that, through
// fatal_error or one of the signals above, removes it, so that no partial
// file passes for a finished one. Nothing else is ever removed: not a file
// that was there and failed to open, not a device, a FIFO or a terminal. A
// regular file with other links is not written in place, where its other
// names would show the partial bytes and keep them after an interruption:
// the run writes a replacement beside it under a temporary name, which
// takes the name in console_keep_output, and the other names keep the file
// as it was. With a regular `input` (may be null), the output is never
// wider than it: a new file is created with the input's permission bits
// (less the umask), and a file that was there loses the bits the input
// lacks before anything is written.
FILE* console_open_output(const char* path, const struct stat* input);
// The output stays whatever comes: it is finished, or it holds what could be
// restored of a damaged input. A replacement takes its name here. -1 when
// it could not, and the output is still unfinished.
int console_keep_output();
// Closes a finished output and keeps it; a failed close or a replacement
// that could not take its name is a failed write.
void console_finish_output(FILE* output, const char* path);

// Callbacks of a run on unbuffered stdio files, on their descriptors: a
// read or write that a signal interrupted is made again.
ptrdiff_t console_read(void* file, void* buffer, size_t capacity);
int console_write(void* file, const void* data, size_t size);
