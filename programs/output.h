// An output file's whole life, for Kelm, UnKelm and klm: created (in place,
// or under a temporary name beside its target), marked unfinished on a slot
// of programs/unfinished.h so that an ending signal removes it, written,
// given its mode, and then either put in place under its name or discarded.
// The marks are set and cleared here only, always with the ending signals
// held back, so that no signal comes between a file's creation or its
// change of hands and its mark.
//
// A mode is never wider than the input's: a private file does not come out
// readable by others. The programs apply it at different times (Kelm and
// UnKelm when the file is opened, klm once it is complete, with the
// source's owner and times), so each has its call below.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "programs/unfinished.h"

// The temporary names an output is written under.
enum OutputTemporary {
  OUTPUT_BESIDE,  // "<target>.XXXXXX", the target's name cut to 200 bytes (Kelm, UnKelm)
  OUTPUT_HIDDEN,  // "<folder>/.<name>.XXXXXX", the name cut to fit the folder, refused when longer than a path
                  // may be (klm)
};

struct Output {
  int fd = -1;             // -1 once closed, or when a stdio file owns it
  int slot = -1;           // its place among the unfinished outputs while marked, else -1
  int error = 0;           // errno of the first failed write
  uint64_t written = 0;
  bool temporary = false;  // written under `unfinished`, a temporary name that takes `path` when finished
  std::string path;        // the name it has when finished ("" for standard output)
  std::string unfinished;  // the name the mark holds: the temporary, or `path` without its links
};

// The mode of a new output: a regular input's permission bits (never its
// set-user-ID, set-group-ID or sticky bits), `otherwise` for any other
// input or none.
mode_t output_mode_new(const struct stat* input, mode_t otherwise);
// A file's bits less those a regular input lacks.
mode_t output_mode_narrowed(mode_t mode, const struct stat* input);

// The temporary name for an output named `target`, to be filled in by
// mkstemp; "" when it cannot be made. klm's is cut to fit a folder whose
// names take at most `name_max` bytes.
std::string output_temporary_name(const std::string& target, OutputTemporary style, size_t name_max);

// A new regular file under a temporary name for `target` (mode 600, the
// caller sets the mode), marked on `slot`. Returns 0 or an errno.
int output_create_temporary(Output* out, const std::string& target, OutputTemporary style, int slot);
// Opens `path` for writing as it is, created or emptied, with `mode` for a
// new file; a regular file is marked on `slot` under its name without
// links. `existing` is what the caller found at the name (null: nothing).
// The signals are held back only when no file or a regular file is there:
// anything else may block on opening (a FIFO waits for its reader) and is
// never removed. Returns 0 or an errno.
int output_open_in_place(Output* out, const char* path, const struct stat* existing, mode_t mode, int slot);
// An output that is there and no regular file (a device, a FIFO), opened for
// writing as it is and never marked: there is no file to put in place.
int output_open_device(Output* out, const std::string& path);
void output_stdout(Output* out);

// The write callback of a run on an Output, retried on interruptions; a null
// Output takes and drops everything (a test run).
int output_write(void* output, const void* data, size_t size);

// klm's rule for a complete output: the source's permission bits, owner and
// group (where allowed; bits go to the group or the setuid and setgid bits
// only when the owner and group are the source's) and times, or for a
// source with none (a pipe) the bits a new file gets. The setuid, setgid
// and sticky bits only with `special_bits`: a compressed file is no
// program. Returns 0 or an errno.
int output_take_source(Output* out, const struct stat* source, mode_t umask_bits, bool special_bits);
// Closes the output's descriptor (never standard output). Returns 0 or an
// errno.
int output_close(Output* out);
// The output is finished, or holds what could be saved of a damaged input,
// and stays whatever comes: a temporary takes its name, replacing a file
// there only when `replace` (else EEXIST when the name was taken since it
// was checked), and the mark is cleared. Returns 0 or an errno; on an error
// the output is still marked, for output_discard or a signal to remove.
int output_commit(Output* out, bool replace);
// Syncs the folder that holds `path`, so that a new name in it lasts a
// power cut. Returns 0 or an errno.
int output_sync_folder(const std::string& path);
// How klm ends a complete output.
struct OutputFinish {
  bool replace;       // a file that took the name since it was checked is replaced
  bool special_bits;  // the setuid, setgid and sticky bits of the source are kept
  bool sync;          // the file and then its folder are synced before it is done
  mode_t umask_bits;
};
// klm's end of a complete output: output_take_source, synced when asked,
// closed, committed, its folder synced when asked; on an error before the
// output is in place it is gone. Returns 0 or an errno.
int output_finish(Output* out, const struct stat* source, const OutputFinish& how);
// Removes an output that is not complete (a failed or refused run): a file
// the program made, never one that was there and failed to open, a device, a
// FIFO or a terminal.
void output_discard(Output* out);
