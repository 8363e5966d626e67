// Outputs that are not finished, and the signals that remove them. Every
// signal whose default action ends the program and that a handler can
// catch removes each marked output before it ends the program as it would
// have: the interruptions (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, the
// timers, the real-time signals...) and the faults (SIGSEGV, SIGBUS,
// SIGABRT...), as a crashed run is unfinished too. One that was ignored
// when the program started (nohup) stays ignored, and one that already has
// a handler (a sanitizer's) keeps it. A closed pipe and a file-size limit
// make a write fail instead (SIGPIPE and SIGXFSZ are ignored). Shared by
// the programs: one slot for Kelm and UnKelm, one per thread for klm. The
// marks are set and cleared by programs/output.h only, the owner of an
// output's life.
#pragma once

#include <signal.h>
#include <sys/types.h>

constexpr int UNFINISHED_SLOTS = 64;

// Once, before any output is opened and before any thread is started.
void unfinished_prepare();
// Holds the ending signals back on this thread, and lets them come again.
// An end that began on another thread waits for every hold to be released
// before it removes the marked files, and a hold asked for once it began
// never returns: no thread makes a file the end would miss.
void unfinished_hold(sigset_t* before);
void unfinished_release(const sigset_t* before);
// For a thread that writes outputs beside the main one: the signals from
// outside are taken by the main thread only, while a fault still ends the
// thread that made it.
void unfinished_block_outside_signals();

// With the signals held back: the regular file of this identity at `path`
// (a name the caller keeps until the mark is cleared) is removed by an
// ending signal until unfinished_clear. A name that has come to mean
// another file by then is left alone.
void unfinished_mark(int slot, const char* path, dev_t device, ino_t inode);
// With the signals held back: the file is finished, or gone.
void unfinished_clear(int slot);
// With the signals held back: removes the marked file if it is still the
// one marked, then clears the mark.
void unfinished_remove(int slot);
bool unfinished_marked(int slot);
// Whether a closed reader of standard output should end the program as
// SIGPIPE's default action would: not when the program was started with
// SIGPIPE ignored (its caller then expects the write error reported).
bool unfinished_pipe_ends_program();
// A write to standard output found its reader gone (EPIPE, SIGPIPE being
// ignored here): ends the program as the default action of SIGPIPE would have,
// silently and killed by it, once every marked output is removed as an
// ending signal removes them. Not from inside a hold.
[[noreturn]] void unfinished_end_closed_pipe();
