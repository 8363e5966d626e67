#include "programs/klm_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// An unfinished output's temporary name and identity, filled before `armed`
// is set and read by the signal handler only after it sees it set: a name
// that has come to mean another file is left alone.
struct UnfinishedSlot {
  char path[PATH_MAX];
  dev_t device;
  ino_t inode;
  std::atomic<int> armed;
};
UnfinishedSlot unfinished[KLM_MAX_THREADS];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the flags");

// Every signal whose default action ends the program and that a program may
// catch; the faults of the program itself (SIGSEGV, SIGBUS...) are left to
// end it at once, as a handler cannot trust the state they leave.
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};

void ending_signal_set(sigset_t* set) {
  sigemptyset(set);
  for (int sig : ENDING_SIGNALS) sigaddset(set, sig);
}

// Only calls that are safe in a signal handler.
void remove_unfinished() {
  for (UnfinishedSlot& slot : unfinished) {
    if (slot.armed.exchange(0) == 0) continue;
    struct stat now;
    if (lstat(slot.path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == slot.device &&
        now.st_ino == slot.inode)
      unlink(slot.path);
  }
}

// Raised again with its default action, the signal ends the program as soon
// as the handler returns, and the shell sees the program killed by it.
void end_on_signal(int sig) {
  remove_unfinished();
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int write_all(int fd, const uint8_t* data, size_t size) {
  while (size != 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= size_t(n);
  }
  return 0;
}

void disarm(KlmOutput* out) {
  if (out->slot >= 0) unfinished[out->slot].armed.store(0);
  out->slot = -1;
}

// Renames without replacing: the name may have been taken since the check
// made before the run began.
int rename_new(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // A file system without it: a new link fails on a name that is taken.
  if (link(from, to) != 0) return errno;
  unlink(from);
  return 0;
}

}  // namespace

void klm_files_prepare() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction ending;
  memset(&ending, 0, sizeof ending);
  ending.sa_handler = end_on_signal;
  ending_signal_set(&ending.sa_mask);  // one removal at a time
  for (int sig : ENDING_SIGNALS) {
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) sigaction(sig, &ending, nullptr);
  }
}

void klm_files_block_signals() {
  sigset_t set;
  ending_signal_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ptrdiff_t klm_input_read(void* input, void* buffer, size_t capacity) {
  auto* in = static_cast<KlmInput*>(input);
  for (;;) {
    ssize_t n = read(in->fd, buffer, capacity);
    if (n >= 0) {
      in->taken += uint64_t(n);
      return ptrdiff_t(n);
    }
    if (errno != EINTR) {
      in->error = errno;
      return -1;
    }
  }
}

int klm_output_write(void* output, const void* data, size_t size) {
  auto* out = static_cast<KlmOutput*>(output);
  if (out == nullptr) return 0;
  int error = write_all(out->fd, static_cast<const uint8_t*>(data), size);
  if (error != 0) {
    out->error = error;
    return 1;
  }
  out->written += size;
  return 0;
}

int klm_output_create(KlmOutput* out, const std::string& path, int slot) {
  out->path = path;
  std::string pattern = folder_of(path) + "/." + base_of(path) + ".XXXXXX";
  if (pattern.size() >= PATH_MAX) return ENAMETOOLONG;
  std::string name = pattern;
  // The signals wait until the new file is known as unfinished, so that none
  // leaves it behind in between.
  sigset_t ending, before;
  ending_signal_set(&ending);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 600
  int error = fd < 0 ? errno : 0;
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0) {
    UnfinishedSlot& s = unfinished[slot];
    memcpy(s.path, name.c_str(), name.size() + 1);
    s.device = info.st_dev;
    s.inode = info.st_ino;
    s.armed.store(1);
    out->slot = slot;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) return error;
  out->fd = fd;
  out->temporary = name;
  return 0;
}

int klm_output_open_device(KlmOutput* out, const std::string& path) {
  out->path = path;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out->fd = fd;
  return 0;
}

void klm_output_stdout(KlmOutput* out) {
  out->fd = STDOUT_FILENO;
  out->path.clear();
}

int klm_output_finish(KlmOutput* out, const struct stat* source, bool replace, mode_t umask_bits) {
  if (out->temporary.empty()) {
    int error = 0;
    if (out->fd != STDOUT_FILENO && close(out->fd) != 0) error = errno;
    out->fd = -1;
    return error;
  }
  mode_t mode = 0666 & ~umask_bits;
  if (source != nullptr && S_ISREG(source->st_mode)) {
    mode = source->st_mode & 07777;
    bool owner_kept = fchown(out->fd, source->st_uid, source->st_gid) == 0;
    if (!owner_kept) {
      // Not the owner's (the usual case when not root): the group may still
      // be one of ours. A group that is not the source's gets no access.
      bool group_kept = fchown(out->fd, uid_t(-1), source->st_gid) == 0;
      mode &= group_kept ? ~mode_t(S_ISUID) : ~mode_t(S_ISUID | S_ISGID | S_IRWXG);
    }
  }
  int error = fchmod(out->fd, mode) != 0 ? errno : 0;
  if (error == 0 && source != nullptr && S_ISREG(source->st_mode)) {
    const struct timespec times[2] = {source->st_atim, source->st_mtim};
    if (futimens(out->fd, times) != 0) error = errno;
  }
  if (close(out->fd) != 0 && error == 0) error = errno;
  out->fd = -1;
  if (error == 0) {
    if (replace)
      error = rename(out->temporary.c_str(), out->path.c_str()) == 0 ? 0 : errno;
    else
      error = rename_new(out->temporary.c_str(), out->path.c_str());
  }
  if (error != 0) unlink(out->temporary.c_str());
  disarm(out);
  out->temporary.clear();
  return error;
}

void klm_output_discard(KlmOutput* out) {
  if (out->fd >= 0 && out->fd != STDOUT_FILENO) close(out->fd);
  out->fd = -1;
  if (!out->temporary.empty()) {
    // Unmarked only once it is gone: a signal in between finds no file of
    // that identity and removes nothing else.
    unlink(out->temporary.c_str());
    disarm(out);
    out->temporary.clear();
  }
}
