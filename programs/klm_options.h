// The command line of klm: what each option sets, the names the program is
// installed under (unklm, klmcat), and the texts of --help and --version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The smallest block that kept the total within 1% of one stream on every
// mixed input measured (README, "Blocks and threads").
constexpr uint64_t KLM_DEFAULT_BLOCK_SIZE = uint64_t(32) << 20;

enum KlmMode { KLM_COMPRESS, KLM_DECOMPRESS, KLM_TEST, KLM_LIST };
enum KlmProgress { KLM_PROGRESS_AUTO, KLM_PROGRESS_ON, KLM_PROGRESS_OFF };

struct KlmOptions {
  KlmMode mode = KLM_COMPRESS;
  bool to_stdout = false;      // -c
  bool remove_source = false;  // --rm; -k (the default) turns it off again
  bool force = false;          // -f
  bool recursive = false;      // -r
  bool check = true;           // --no-check turns the trailer off
  bool synchronous = false;    // --synchronous
  int verbosity = 1;           // -q: 0, -v: 2 (each repeat goes one further)
  int threads = -1;            // -T; 0: one per core this process may run on; -1 (not given): as 0 for
                               // the blocks of a file, files one at a time
  uint64_t block_size = KLM_DEFAULT_BLOCK_SIZE;  // --block-size; 0: one stream whatever the size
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

// The options of klm, one row each, which parsing, --help and the test of
// the manual all read. An option takes nothing or a value (attached, as in
// -T4, -S.x and --suffix=.x, or the next argument).
enum KlmTakes { KLM_FLAG, KLM_VALUE };
// How --help shows an option: by both its forms, by its short form alone
// (-o FILE), or not at all (told with another).
enum KlmHelp { KLM_HELP_BOTH, KLM_HELP_SHORT, KLM_HELP_NONE };
struct KlmOption {
  char code;          // the short option; a code below ' ' for one that has only a long form
  const char* name;   // the long form, or null for a short option alone
  const char* alias;  // a second long form, or null
  KlmTakes takes;
  const char* value;  // the value's name in --help, or null
  KlmHelp help;
  const char* text;   // the description in --help; a line feed starts a line of its own
};
const KlmOption* klm_options_table(size_t* count);
bool klm_option_has_short(const KlmOption& option);
// The option's lines in --help.
std::string klm_option_help_line(const KlmOption& option);

// Reads the whole command line. The name sets the defaults first: unklm
// decompresses, klmcat decompresses to standard output.
KlmParse klm_parse(int argc, char** argv, KlmOptions* options, std::string* error);

std::string klm_help_text(const std::string& name);
std::string klm_version_text(const std::string& name);
