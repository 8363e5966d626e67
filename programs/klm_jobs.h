// One operand of klm, from its checks to its last message: compressed,
// restored, tested or listed on one run object, with its messages kept
// with it so that files coded at once still report in the order given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "include/kelm.h"
#include "programs/klm_options.h"

// Exit statuses, as people know them: an error outweighs a warning.
enum KlmSeverity { KLM_FINE = 0, KLM_ERROR = 1, KLM_WARNING = 2 };
int klm_worse(int a, int b);

// What every job shares, fixed before the first starts.
struct KlmSettings {
  const KlmOptions* options;
  std::string name;     // the program's, at the head of each message
  bool progress;        // shown on standard error by a worker coding alone
  mode_t umask_bits;    // for an output whose source has no permission bits (a pipe)
  bool data_on_stdout;  // some job writes its output there
};

// Where a job's messages are printed: standard error, unless that is the
// job's output.
enum KlmMessagesTo { KLM_MESSAGES_ON_STDERR, KLM_MESSAGES_ON_STDOUT, KLM_MESSAGES_NOWHERE };

struct KlmJob {
  std::string operand;          // as named; "-" is standard input
  bool found_in_folder = false; // by -r: a name without the suffix is passed over quietly
  // Filled by the run:
  int severity = KLM_FINE;
  std::string messages;         // whole lines, for standard error unless `messages_to` says otherwise
  KlmMessagesTo messages_to = KLM_MESSAGES_ON_STDERR;
  std::string listing;          // a row of -l, for standard output
  uint64_t listed_compressed = 0;
  uint64_t listed_original = 0; // 0 when not known
  bool listed_original_known = false;
  bool listed = false;
};

// What a thread codes with: a run for one stream, a blocks object for
// members on its threads, its slot among the unfinished outputs, and
// whether its jobs show the progress (when it codes alone).
struct KlmWorker {
  kelm_run* run;
  kelm_blocks* blocks;
  int slot;
  bool progress;
};

// A file is compressed in members (with announcements when there are
// several) unless it is known to fit one block, or --no-check or a block
// size of 0 asks for one stream; `known` with the size of a regular file.
bool klm_job_in_blocks(const KlmOptions& options, bool known, uint64_t size);

// Does what the options say with one operand.
void klm_job_run(KlmJob* job, const KlmSettings& settings, KlmWorker* worker);

// The header and totals of -l.
std::string klm_list_header();
std::string klm_list_totals(uint64_t compressed, uint64_t original, bool original_known);
