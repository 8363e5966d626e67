#include "programs/output.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "programs/names.h"

namespace {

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

// With the signals held back: a regular file just opened or made at `name`
// becomes the output's, removed by an ending signal from here on.
void mark(Output* out, int fd, const std::string& name, int slot) {
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  out->unfinished = name;
  unfinished_mark(slot, out->unfinished.c_str(), opened.st_dev, opened.st_ino);
  out->slot = slot;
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

mode_t output_mode_new(const struct stat* input, mode_t otherwise) {
  if (input == nullptr || !S_ISREG(input->st_mode)) return otherwise;
  return (input->st_mode & 0777) | (otherwise & ~mode_t(0777));
}

mode_t output_mode_narrowed(mode_t mode, const struct stat* input) {
  return mode & 07777 & output_mode_new(input, 07777);
}

std::string output_temporary_name(const std::string& target, OutputTemporary style, size_t name_max) {
  if (style == OUTPUT_HIDDEN) {
    // A name the folder takes whole may be too long with the 8 bytes added:
    // cut, it is still unique by its random part and hidden.
    const size_t ADDED = sizeof "." - 1 + sizeof ".XXXXXX" - 1;
    std::string base = names_base(target);
    if (base.size() + ADDED > name_max) base.resize(name_max > ADDED ? name_max - ADDED : 0);
    std::string name = names_folder(target) + "/." + base + ".XXXXXX";
    return name.size() < PATH_MAX ? name : std::string();
  }
  const size_t KEPT = 200;
  size_t slash = target.rfind('/');
  size_t folder = slash != std::string::npos ? slash + 1 : 0;
  size_t name = target.size() - folder;
  return target.substr(0, folder + (name > KEPT ? KEPT : name)) + ".XXXXXX";
}

int output_create_temporary(Output* out, const std::string& target, OutputTemporary style, int slot) {
  out->path = target;
  long name_max = pathconf(names_folder(target).c_str(), _PC_NAME_MAX);
  std::string name = output_temporary_name(target, style, name_max > 0 ? size_t(name_max) : NAME_MAX);
  if (name.empty()) return ENAMETOOLONG;
  sigset_t before;
  unfinished_hold(&before);
  int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 600
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    out->fd = fd;
    out->temporary = true;
    out->unfinished = name;
    mark(out, fd, name, slot);
  }
  unfinished_release(&before);
  return error;
}

int output_open_in_place(Output* out, const char* path, const struct stat* existing, mode_t mode, int slot) {
  out->path = path;
  out->temporary = false;
  bool regular = existing == nullptr || S_ISREG(existing->st_mode);
  sigset_t before;
  if (regular) unfinished_hold(&before);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    out->fd = fd;
    char* real = realpath(path, nullptr);
    mark(out, fd, real != nullptr ? real : path, slot);
    free(real);
  }
  if (regular) unfinished_release(&before);
  return error;
}

int output_open_device(Output* out, const std::string& path) {
  out->path = path;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out->fd = fd;
  return 0;
}

void output_stdout(Output* out) {
  out->fd = STDOUT_FILENO;
  out->path.clear();
}

int output_write(void* output, const void* data, size_t size) {
  auto* out = static_cast<Output*>(output);
  if (out == nullptr) return 0;
  int error = write_all(out->fd, static_cast<const uint8_t*>(data), size);
  if (error != 0) {
    out->error = error;
    return 1;
  }
  out->written += size;
  return 0;
}

int output_take_source(Output* out, const struct stat* source, mode_t umask_bits, bool special_bits) {
  bool regular = source != nullptr && S_ISREG(source->st_mode);
  mode_t mode = 0666 & ~umask_bits;
  if (regular) {
    mode = source->st_mode & (special_bits ? 07777 : 0777);
    bool owner_kept = fchown(out->fd, source->st_uid, source->st_gid) == 0;
    if (!owner_kept) {
      // Not the owner's (the usual case when not root): the group may still
      // be one of ours. A group that is not the source's gets no access.
      bool group_kept = fchown(out->fd, uid_t(-1), source->st_gid) == 0;
      mode &= group_kept ? ~mode_t(S_ISUID) : ~mode_t(S_ISUID | S_ISGID | S_IRWXG);
    }
  }
  if (fchmod(out->fd, mode) != 0) return errno;
  if (regular) {
    const struct timespec times[2] = {source->st_atim, source->st_mtim};
    if (futimens(out->fd, times) != 0) return errno;
  }
  return 0;
}

int output_close(Output* out) {
  int error = 0;
  if (out->fd >= 0 && out->fd != STDOUT_FILENO && close(out->fd) != 0) error = errno;
  out->fd = -1;
  return error;
}

int output_commit(Output* out, bool replace) {
  // The name changes hands with the signals held back, so that no end comes
  // between the rename and the clearing of the mark.
  sigset_t before;
  unfinished_hold(&before);
  int error = 0;
  if (out->temporary) {
    const char* from = out->unfinished.c_str();
    if (replace)
      error = rename(from, out->path.c_str()) == 0 ? 0 : errno;
    else
      error = rename_new(from, out->path.c_str());
  }
  if (error == 0) {
    if (out->slot >= 0) unfinished_clear(out->slot);
    out->slot = -1;
    out->temporary = false;
  }
  unfinished_release(&before);
  return error;
}

int output_sync_folder(const std::string& path) {
  int fd = open(names_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // A file system that cannot sync a folder keeps its entries by itself.
  int error = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  close(fd);
  return error;
}

int output_finish(Output* out, const struct stat* source, const OutputFinish& how) {
  if (!out->temporary) return output_close(out);
  int error = output_take_source(out, source, how.umask_bits, how.special_bits);
  if (error == 0 && how.sync && fsync(out->fd) != 0) error = errno;
  int closed = output_close(out);
  if (error == 0) error = closed;
  if (error == 0) error = output_commit(out, how.replace);
  if (error != 0) {
    output_discard(out);
    return error;
  }
  // In place: a folder that fails to sync leaves it there, reported.
  return how.sync ? output_sync_folder(out->path) : 0;
}

void output_discard(Output* out) {
  output_close(out);
  if (out->slot < 0 && !out->temporary) return;
  sigset_t before;
  unfinished_hold(&before);
  if (out->slot >= 0)
    unfinished_remove(out->slot);
  else
    unlink(out->unfinished.c_str());
  out->slot = -1;
  out->temporary = false;
  unfinished_release(&before);
}
