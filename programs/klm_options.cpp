#include "programs/klm_options.h"

#include <algorithm>
#include <cstdlib>

#include "include/kelm.h"
#include "programs/names.h"

namespace {

// Long forms that are not a short option have a code of their own.
constexpr char OPT_RM = 1, OPT_PROGRESS = 2, OPT_NO_PROGRESS = 3, OPT_NO_CHECK = 4, OPT_CHECK = 5,
               OPT_SYNCHRONOUS = 6, OPT_BLOCK_SIZE = 7;

// In the order of --help.
const KlmOption KLM_OPTIONS[] = {
    {'z', "compress", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "compress (the default)"},
    {'d', "decompress", "uncompress", KLM_FLAG, nullptr, KLM_HELP_BOTH, "restore FILE.klm into FILE"},
    {'c', "stdout", "to-stdout", KLM_FLAG, nullptr, KLM_HELP_BOTH, "write to standard output; keep the sources"},
    {'o', "output", nullptr, KLM_VALUE, "FILE", KLM_HELP_SHORT, "write the output of the one input into FILE"},
    {'k', "keep", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "keep the sources (the default)"},
    {OPT_RM, "rm", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "remove each source once its output is complete"},
    {OPT_SYNCHRONOUS, "synchronous", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH,
     "sync each output file and its folder before going on"},
    {'f', "force", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH,
     "replace existing outputs; compress names with the suffix;\nwrite compressed data to a terminal"},
    {'S', "suffix", nullptr, KLM_VALUE, "SUF", KLM_HELP_BOTH, "use the suffix SUF instead of .klm"},
    {'t', "test", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "check each compressed FILE, writing nothing"},
    {'l', "list", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "list sizes, ratio and checksum of each compressed FILE"},
    {'r', "recursive", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "go into folders"},
    {'T', "threads", nullptr, KLM_VALUE, "N", KLM_HELP_BOTH,
     "code on N threads (0: one per core), the members of a large\nfile or several files at once; by default one per core\n"
     "for the members, files one at a time; the same bytes\nwhatever N"},
    {OPT_BLOCK_SIZE, "block-size", nullptr, KLM_VALUE, "SIZE", KLM_HELP_BOTH,
     "cut inputs larger than SIZE bytes (K, M, G: KiB, MiB, GiB;\ndefault 32M) into members coded on all threads;\n"
     "0: one stream whatever the size"},
    {'1', "fast", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH,
     "accepted, as are -2 to -8, for tools that pass a level:\nthe output is the same, the model has one setting"},
    {'2', nullptr, nullptr, KLM_FLAG, nullptr, KLM_HELP_NONE, nullptr},
    {'3', nullptr, nullptr, KLM_FLAG, nullptr, KLM_HELP_NONE, nullptr},
    {'4', nullptr, nullptr, KLM_FLAG, nullptr, KLM_HELP_NONE, nullptr},
    {'5', nullptr, nullptr, KLM_FLAG, nullptr, KLM_HELP_NONE, nullptr},
    {'6', nullptr, nullptr, KLM_FLAG, nullptr, KLM_HELP_NONE, nullptr},
    {'7', nullptr, nullptr, KLM_FLAG, nullptr, KLM_HELP_NONE, nullptr},
    {'8', nullptr, nullptr, KLM_FLAG, nullptr, KLM_HELP_NONE, nullptr},
    {'9', "best", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "accepted, the same as -1"},
    {OPT_NO_CHECK, "no-check", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH,
     "write no trailer: the output is exactly Kelm's;\nrestore a file without one, unchecked"},
    {'q', "quiet", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "print no warnings"},
    {'v', "verbose", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "print a line per file"},
    {OPT_PROGRESS, "progress", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH,
     "show the progress even when standard error is no terminal"},
    {OPT_NO_PROGRESS, "no-progress", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "never show the progress"},
    {'h', "help", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "print this help and exit"},
    {'V', "version", nullptr, KLM_FLAG, nullptr, KLM_HELP_BOTH, "print the version and exit"},
    // The default, undoing --no-check: the manual tells it with that one.
    {OPT_CHECK, "check", nullptr, KLM_FLAG, nullptr, KLM_HELP_NONE, nullptr},
};


// Accepts digits only, so signs and spaces are refused. At most six digits (999999) keep atoi
// within the range of an int. 0 is valid and stands for one thread per core. A refused text leaves
// `threads` as it was.
bool parse_threads(const std::string& text, int* threads) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *threads = atoi(text.c_str());
  return true;
}

// Digits with an optional K, M or G (binary multiples), at most the
// library's largest block.
bool parse_block_size(const std::string& text, uint64_t* size) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  if (digits == 0 || digits > 10 || text.size() > digits + 1) return false;
  uint64_t value = strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  if (digits < text.size()) {
    switch (text[digits]) {
      case 'K': case 'k': value <<= 10; break;
      case 'M': case 'm': value <<= 20; break;
      case 'G': case 'g': value <<= 30; break;
      default: return false;
    }
  }
  if (value > KELM_BLOCK_SIZE_MAX) return false;
  *size = value;
  return true;
}

// Applies one option; false with `error` set when it is refused.
bool apply(char option, const std::string& value, KlmOptions* o, std::string* error, KlmParse* outcome) {
  switch (option) {
    case 'c': o->to_stdout = true; break;
    case 'd': o->mode = KLM_DECOMPRESS; break;
    case 'z': o->mode = KLM_COMPRESS; break;
    case 'k': o->remove_source = false; break;
    case OPT_RM: o->remove_source = true; break;
    case OPT_SYNCHRONOUS: o->synchronous = true; break;
    case 'f': o->force = true; break;
    case 't': o->mode = KLM_TEST; break;
    case 'l': o->mode = KLM_LIST; break;
    case 'r': o->recursive = true; break;
    case 'q': o->verbosity = 0; break;
    case 'v': o->verbosity = o->verbosity < 2 ? 2 : o->verbosity + 1; break;
    case OPT_PROGRESS: o->progress = KLM_PROGRESS_ON; break;
    case OPT_NO_PROGRESS: o->progress = KLM_PROGRESS_OFF; break;
    case OPT_CHECK: o->check = true; break;
    case OPT_NO_CHECK: o->check = false; break;
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': break;
    case 'h': *outcome = KLM_PARSE_HELP; break;
    case 'V': *outcome = KLM_PARSE_VERSION; break;
    case 'o':
      if (value.empty()) {
        *error = "option -o needs a file name";
        return false;
      }
      o->output = value;
      break;
    case 'S':
      if (value.empty() || value.find('/') != std::string::npos) {
        *error = "invalid suffix '" + value + "'";
        return false;
      }
      o->suffix = value;
      break;
    case OPT_BLOCK_SIZE:
      if (!parse_block_size(value, &o->block_size)) {
        *error = "invalid block size '" + value + "' (at most 1G)";
        return false;
      }
      break;
    case 'T':
      if (!parse_threads(value, &o->threads)) {
        *error = "invalid thread count '" + value + "'";
        return false;
      }
      break;
  }
  return true;
}

const KlmOption* find_long(const std::string& name) {
  for (const KlmOption& option : KLM_OPTIONS)
    if ((option.name != nullptr && name == option.name) || (option.alias != nullptr && name == option.alias)) return &option;
  return nullptr;
}

const KlmOption* find_short(char code) {
  for (const KlmOption& option : KLM_OPTIONS)
    if (option.code == code && klm_option_has_short(option)) return &option;
  return nullptr;
}

// What the rest of the command line is read for once an option is taken.
enum Step { STEP_ON, STEP_STOP, STEP_REFUSED };

Step take(char code, const std::string& value, KlmOptions* o, std::string* error, KlmParse* outcome) {
  if (!apply(code, value, o, error, outcome)) return STEP_REFUSED;
  return *outcome == KLM_PARSE_RUN ? STEP_ON : STEP_STOP;  // what follows is not looked at, as with other tools
}

// A long option, with its value attached after "=" or in the next argument.
Step parse_long(int argc, char** argv, int* i, KlmOptions* o, std::string* error, KlmParse* outcome) {
  std::string arg = argv[*i];
  size_t equals = arg.find('=');
  std::string key = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  const KlmOption* option = find_long(key);
  if (option == nullptr) {
    *error = "unknown option '" + arg + "'";
    return STEP_REFUSED;
  }
  std::string value;
  if (option->takes == KLM_VALUE) {
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (*i + 1 < argc) {
      value = argv[++*i];
    } else {
      *error = "option '--" + key + "' needs a value";
      return STEP_REFUSED;
    }
  } else if (equals != std::string::npos) {
    *error = "option '--" + key + "' takes no value";
    return STEP_REFUSED;
  }
  return take(option->code, value, o, error, outcome);
}

// A group of short options: flags, then at most one that takes a value,
// which is the rest of the group or the next argument.
Step parse_short_group(int argc, char** argv, int* i, KlmOptions* o, std::string* error, KlmParse* outcome) {
  std::string arg = argv[*i];
  for (size_t at = 1; at < arg.size(); at++) {
    char c = arg[at];
    const KlmOption* option = find_short(c);
    if (option == nullptr) {
      *error = std::string("unknown option -- '") + c + "'";
      return STEP_REFUSED;
    }
    if (option->takes == KLM_FLAG) {
      Step step = take(c, "", o, error, outcome);
      if (step != STEP_ON) return step;
      continue;
    }
    std::string value;
    if (at + 1 < arg.size()) {
      value = arg.substr(at + 1);
    } else if (*i + 1 < argc) {
      value = argv[++*i];
    } else {
      *error = std::string("option -") + c + " needs a value";
      return STEP_REFUSED;
    }
    return apply(c, value, o, error, outcome) ? STEP_ON : STEP_REFUSED;
  }
  return STEP_ON;
}

// What -o cannot go with.
bool check_output(const KlmOptions& o, std::string* error) {
  if (o.output.empty()) return true;
  if (o.operands.size() > 1) {
    *error = "-o takes one input file, not " + std::to_string(o.operands.size());
    return false;
  }
  if (o.to_stdout) {
    *error = "-o and -c name two outputs";
    return false;
  }
  if (o.mode == KLM_TEST || o.mode == KLM_LIST) {
    *error = "-o writes nothing with -t or -l";
    return false;
  }
  return true;
}

}  // namespace

const KlmOption* klm_options_table(size_t* count) {
  *count = sizeof KLM_OPTIONS / sizeof KLM_OPTIONS[0];
  return KLM_OPTIONS;
}

bool klm_option_has_short(const KlmOption& option) { return option.code > ' '; }

KlmParse klm_parse(int argc, char** argv, KlmOptions* o, std::string* error) {
  std::string name = names_program(argc > 0 ? argv[0] : nullptr, "klm");
  if (name == "unklm") o->mode = KLM_DECOMPRESS;
  if (name == "klmcat") {
    o->mode = KLM_DECOMPRESS;
    o->to_stdout = true;
  }
  KlmParse outcome = KLM_PARSE_RUN;
  bool options_end = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      o->operands.push_back(arg);  // "-" is standard input
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    Step step = arg[1] == '-' ? parse_long(argc, argv, &i, o, error, &outcome)
                              : parse_short_group(argc, argv, &i, o, error, &outcome);
    if (step == STEP_REFUSED) return KLM_PARSE_USAGE;
    if (step == STEP_STOP) return outcome;
  }
  return check_output(*o, error) ? KLM_PARSE_RUN : KLM_PARSE_USAGE;
}

std::string klm_option_help_line(const KlmOption& option) {
  const size_t COLUMN = 23;  // where the descriptions start
  std::string left = "  ";
  bool has_short = klm_option_has_short(option);
  left += has_short ? std::string("-") + option.code : "  ";
  if (option.help == KLM_HELP_BOTH) left += std::string(has_short ? ", " : "  ") + "--" + option.name;
  if (option.value != nullptr) left += std::string(" ") + option.value;
  // A name that fills the column puts its description on the next line.
  if (left.size() >= COLUMN) left += "\n" + std::string(COLUMN, ' ');
  left.resize(std::max(left.size(), COLUMN), ' ');
  std::string text = option.text;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1 + COLUMN))
    text.insert(at + 1, COLUMN, ' ');
  return left + text + "\n";
}

std::string klm_help_text(const std::string& name) {
  std::string text = "Usage: " + name + " [OPTION]... [FILE]...\n"
                     "Compress each FILE into FILE.klm, or restore it with -d. With no FILE, or when FILE is -,\n"
                     "read standard input and write standard output. Sources are kept unless --rm is given.\n"
                     "\n";
  for (const KlmOption& option : KLM_OPTIONS)
    if (option.help != KLM_HELP_NONE) text += klm_option_help_line(option);
  return text + "\n"
                "Exit status: 0 on success, 1 on an error, 2 when there was a warning only.\n"
                "unklm is klm -d, klmcat is klm -dc.\n";
}

// The version is the library's own, asked for at run time, so no second number has to be kept
// here.
std::string klm_version_text(const std::string& name) {
  return name + " (Kelm) " + kelm_version() + "\n";
}
