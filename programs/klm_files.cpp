#include "programs/klm_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "programs/unfinished.h"

namespace {

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

// With the signals held back: the output is finished, or gone.
void disarm(KlmOutput* out) {
  if (out->slot >= 0) unfinished_clear(out->slot);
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
  if (link(from, to) == 0) {
    unlink(from);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
  // Nor with links (FAT): the name is looked at once more, just before.
  struct stat taken;
  if (lstat(to, &taken) == 0) return EEXIST;
  return rename(from, to) == 0 ? 0 : errno;
}

}  // namespace

std::string klm_base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ptrdiff_t klm_input_read(void* input, void* buffer, size_t capacity) {
  auto* in = static_cast<KlmInput*>(input);
  for (;;) {
    ssize_t n = read(in->fd, buffer, capacity);
    if (n >= 0) return ptrdiff_t(n);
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
  out->temporary = folder_of(path) + "/." + klm_base_name(path) + ".XXXXXX";
  if (out->temporary.size() >= PATH_MAX) {
    out->temporary.clear();
    return ENAMETOOLONG;
  }
  // The signals wait until the new file is marked unfinished, so that none
  // leaves it behind in between.
  sigset_t before;
  unfinished_hold(&before);
  int fd = mkostemp(out->temporary.data(), O_CLOEXEC);  // mode 600
  int error = fd < 0 ? errno : 0;
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0) {
    unfinished_mark(slot, out->temporary.c_str(), info.st_dev, info.st_ino);
    out->slot = slot;
  }
  unfinished_release(&before);
  if (fd < 0) {
    out->temporary.clear();
    return error;
  }
  out->fd = fd;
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
  // The name changes hands with the signals held back, so that no end comes
  // between the rename and the clearing of the mark.
  sigset_t before;
  unfinished_hold(&before);
  if (error == 0) {
    if (replace)
      error = rename(out->temporary.c_str(), out->path.c_str()) == 0 ? 0 : errno;
    else
      error = rename_new(out->temporary.c_str(), out->path.c_str());
  }
  if (error != 0) unlink(out->temporary.c_str());
  disarm(out);
  unfinished_release(&before);
  out->temporary.clear();
  return error;
}

void klm_output_discard(KlmOutput* out) {
  if (out->fd >= 0 && out->fd != STDOUT_FILENO) close(out->fd);
  out->fd = -1;
  if (!out->temporary.empty()) {
    sigset_t before;
    unfinished_hold(&before);
    if (out->slot >= 0)
      unfinished_remove(out->slot);
    else
      unlink(out->temporary.c_str());
    out->slot = -1;
    unfinished_release(&before);
    out->temporary.clear();
  }
}
