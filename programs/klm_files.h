// The files of klm: inputs read and outputs written through plain
// descriptors, every output to a regular file made under a temporary name in
// the target's folder (readable by its owner only), marked unfinished on the
// thread's slot (programs/unfinished.h) and renamed into place only when
// complete.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "programs/unfinished.h"

// Slots of the unfinished outputs: one per thread at work.
constexpr int KLM_MAX_THREADS = UNFINISHED_SLOTS;

// The last part of a path: the name within its folder.
std::string klm_base_name(const std::string& path);

struct KlmInput {
  int fd = -1;
  int error = 0;            // errno of a failed read
  uint64_t size = 0;        // of a regular file, else 0
  bool regular = false;
};
// The read callback of a run on a KlmInput.
ptrdiff_t klm_input_read(void* input, void* buffer, size_t capacity);

struct KlmOutput {
  int fd = -1;
  int slot = -1;            // the unfinished output's slot while it has a temporary name
  int error = 0;            // errno of the first failed write
  uint64_t written = 0;
  std::string path;         // the name it gets ("" for standard output)
  std::string temporary;    // the name it is written under ("" when written straight to its name)
};
// The write callback of a run on a KlmOutput; a null KlmOutput takes and
// drops everything (a test run).
int klm_output_write(void* output, const void* data, size_t size);

// A new regular file for `path`, under a temporary name in its folder, on
// the thread's `slot`. Returns 0 or an errno.
int klm_output_create(KlmOutput* out, const std::string& path, int slot);
// An output that is there and no regular file (a device, a FIFO), opened for
// writing as it is: there is no file to put in place.
int klm_output_open_device(KlmOutput* out, const std::string& path);
void klm_output_stdout(KlmOutput* out);

// Puts a complete output in place: the source's permission bits, owner and
// group (where allowed; bits go to the group or the setuid and setgid bits
// only when the owner and group are the source's) and times, or for a source
// with none (a pipe) the bits a new file gets; then closed, and renamed over
// `path` when `replace`, else only if no file has that name by then (EEXIST
// otherwise). Returns 0 or an errno; on an error the output is gone.
int klm_output_finish(KlmOutput* out, const struct stat* source, bool replace, mode_t umask_bits);
// Removes an output that is not complete (a failed or refused run).
void klm_output_discard(KlmOutput* out);
