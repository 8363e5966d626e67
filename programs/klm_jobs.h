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
  bool progress;        // shown on standard error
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

// Does what the options say with one operand; `slot` is the thread's place
// among the unfinished outputs.
void klm_job_run(KlmJob* job, const KlmSettings& settings, kelm_run* run, int slot);

// The header and totals of -l.
std::string klm_list_header();
std::string klm_list_totals(uint64_t compressed, uint64_t original, bool original_known);
