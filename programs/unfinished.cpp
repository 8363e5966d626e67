#include "programs/unfinished.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// Filled before `marked` is set and read by the handler only after it sees
// it set.
struct Slot {
  const char* path;
  dev_t device;
  ino_t inode;
  std::atomic<int> marked;
};
Slot slots[UNFINISHED_SLOTS];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the marks");

// Every signal whose default action ends the program and that a handler
// can catch, but SIGPIPE and SIGXFSZ, which the programs ignore so that a
// write fails instead: those sent from outside (the real-time signals are
// added at start), then the faults, as a run that crashed is as unfinished
// as one interrupted.
const int OUTSIDE_SIGNALS[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};
const int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// The signals above with a handler of ours: the mask of the handler, and
// what is held back while an output changes hands.
sigset_t ending_set;
// Whoever started the program chose to ignore SIGPIPE: a closed reader is
// then a write error to report, as for any program started that way.
bool pipe_ignored_at_start = false;

// An end under way, and the threads between their hold and release. The
// handler sets `ending` first and then waits for `changing` to come to
// zero: a thread that holds the signals while it creates or marks a file
// finishes that first, and one that comes to hold them after the end began
// goes no further. So the handler removes every file any thread made.
std::atomic<int> ending{0};
std::atomic<int> changing{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler waits on the holders");

// A fault from a stack that ran out needs a stack of its own for the
// removal.
alignas(16) char fault_stack[65536];

// Only calls that are safe in a signal handler.
void remove_slot(Slot* slot) {
  if (slot->marked.load() == 0) return;
  struct stat now;
  if (lstat(slot->path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == slot->device &&
      now.st_ino == slot->inode)
    unlink(slot->path);
  slot->marked.store(0);
}

// The signal is held back while this runs; raised again with its default
// action, it ends the program as soon as the handler returns, and the shell
// sees the program killed by it. A fault raised so ends the program before
// the faulting instruction runs again.
void end_on_signal(int sig) {
  ending.store(1);
  // A holder never runs this handler (the signals are held on its thread),
  // and its hold lasts a few system calls.
  while (changing.load() != 0) {
    timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
  for (Slot& slot : slots) remove_slot(&slot);
  signal(sig, SIG_DFL);
  raise(sig);
}

bool catchable(int sig) {
  struct sigaction before;
  return sigaction(sig, nullptr, &before) == 0 && (before.sa_flags & SA_SIGINFO) == 0 &&
         before.sa_handler == SIG_DFL;
}

void catch_ending(int sig, struct sigaction* ending) {
  if (catchable(sig)) sigaction(sig, ending, nullptr);
}

}  // namespace

void unfinished_prepare() {
  pipe_ignored_at_start = signal(SIGPIPE, SIG_IGN) == SIG_IGN;
  signal(SIGXFSZ, SIG_IGN);
  sigemptyset(&ending_set);
  for (int sig : OUTSIDE_SIGNALS) sigaddset(&ending_set, sig);
  for (int sig : FAULT_SIGNALS) sigaddset(&ending_set, sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaddset(&ending_set, sig);
#endif
  // A stack set up before (by a sanitizer) serves as well.
  stack_t fault_stack_info;
  bool own_stack = sigaltstack(nullptr, &fault_stack_info) == 0;
  if (own_stack && (fault_stack_info.ss_flags & SS_DISABLE) != 0) {
    memset(&fault_stack_info, 0, sizeof fault_stack_info);
    fault_stack_info.ss_sp = fault_stack;
    fault_stack_info.ss_size = sizeof fault_stack;
    own_stack = sigaltstack(&fault_stack_info, nullptr) == 0;
  }
  struct sigaction ending;
  memset(&ending, 0, sizeof ending);
  ending.sa_handler = end_on_signal;
  ending.sa_mask = ending_set;  // one removal at a time
  ending.sa_flags = own_stack ? SA_ONSTACK : 0;
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&ending_set, sig) == 1) catch_ending(sig, &ending);
}

void unfinished_hold(sigset_t* before) {
  pthread_sigmask(SIG_BLOCK, &ending_set, before);
  changing.fetch_add(1);
  if (ending.load() == 0) return;
  // The program is ending on another thread: nothing more is made here,
  // and the signals stay held until the handler ends the program.
  changing.fetch_sub(1);
  for (;;) pause();
}

void unfinished_release(const sigset_t* before) {
  changing.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, before, nullptr);
}

void unfinished_block_outside_signals() {
  sigset_t outside = ending_set;
  for (int sig : FAULT_SIGNALS) sigdelset(&outside, sig);
  pthread_sigmask(SIG_BLOCK, &outside, nullptr);
}

void unfinished_mark(int slot, const char* path, dev_t device, ino_t inode) {
  Slot& s = slots[slot];
  s.path = path;
  s.device = device;
  s.inode = inode;
  s.marked.store(1);
}

void unfinished_clear(int slot) { slots[slot].marked.store(0); }

void unfinished_remove(int slot) { remove_slot(&slots[slot]); }

bool unfinished_marked(int slot) { return slots[slot].marked.load() != 0; }

bool unfinished_pipe_ends_program() { return !pipe_ignored_at_start; }

void unfinished_end_closed_pipe() {
  // As the handler runs: the ending signals held back, so that one from
  // outside cannot start a second removal.
  pthread_sigmask(SIG_BLOCK, &ending_set, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  end_on_signal(SIGPIPE);
  _exit(128 + SIGPIPE);  // only if the signal did not end the program
}
