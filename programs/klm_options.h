// The command line of klm: what each option sets, the names the program is
// installed under (unklm, klmcat), and the texts of --help and --version.
#pragma once

#include <string>
#include <vector>

enum KlmMode { KLM_COMPRESS, KLM_DECOMPRESS, KLM_TEST, KLM_LIST };
enum KlmProgress { KLM_PROGRESS_AUTO, KLM_PROGRESS_ON, KLM_PROGRESS_OFF };

struct KlmOptions {
  KlmMode mode = KLM_COMPRESS;
  bool to_stdout = false;      // -c
  bool remove_source = false;  // --rm; -k (the default) turns it off again
  bool force = false;          // -f
  bool recursive = false;      // -r
  bool check = true;           // --no-check turns the trailer off
  int verbosity = 1;           // -q: 0, -v: 2 (each repeat goes one further)
  int threads = 1;             // -T; 0: one per core
  KlmProgress progress = KLM_PROGRESS_AUTO;
  std::string output;          // -o, "" when not given
  std::string suffix = ".klm"; // -S
  std::vector<std::string> operands;  // files; none: standard input
};

enum KlmParse {
  KLM_PARSE_RUN,      // options read: go on with the operands
  KLM_PARSE_HELP,     // --help: print klm_help_text and succeed
  KLM_PARSE_VERSION,  // --version
  KLM_PARSE_USAGE     // a usage error, described in `error`
};

// Reads the whole command line. The name sets the defaults first: unklm
// decompresses, klmcat decompresses to standard output.
KlmParse klm_parse(int argc, char** argv, KlmOptions* options, std::string* error);

std::string klm_help_text(const std::string& name);
std::string klm_version_text(const std::string& name);
