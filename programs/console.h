// Console texts shared by both programs, and the one way the system ends
// on a failure it cannot recover from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/time.h>

extern const char* const KELM_VERSION;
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
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// In-process callers (tests, fuzzers) may take over what happens after the
// message is printed; the handler must not return. Null restores exit(-1).
using FatalHandler = void (*)();
void fatal_set_handler(FatalHandler handler);

// Cuts the program name out of argument 0, in place, and returns it.
char* usage_name(char* argument0);

int32_t elapsed_ms(const timeval& start, const timeval& end);

void print_report_to(FILE* out, int32_t ms, int64_t in_size, int64_t out_size);
void print_report(int32_t ms);
void print_restore_time_to(FILE* out, int32_t ms);
void print_restore_time(int32_t ms);
