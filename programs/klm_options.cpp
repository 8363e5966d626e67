#include "programs/klm_options.h"

#include <cstdlib>
#include <cstring>

#include "include/kelm.h"
#include "programs/names.h"

namespace {

// What an option takes: nothing, or a value (attached, as in -T4, -S.x and
// --suffix=.x, or the next argument).
enum Takes { FLAG, VALUE };

struct LongOption {
  const char* name;
  char short_name;  // the same as this short option
  Takes takes;
};

// Long forms that are not a short option have a code of their own.
constexpr char OPT_RM = 1, OPT_PROGRESS = 2, OPT_NO_PROGRESS = 3, OPT_NO_CHECK = 4, OPT_CHECK = 5;

const LongOption LONG_OPTIONS[] = {
    {"stdout", 'c', FLAG},       {"to-stdout", 'c', FLAG},  {"decompress", 'd', FLAG},
    {"uncompress", 'd', FLAG},   {"compress", 'z', FLAG},   {"keep", 'k', FLAG},
    {"rm", OPT_RM, FLAG},        {"force", 'f', FLAG},      {"output", 'o', VALUE},
    {"suffix", 'S', VALUE},      {"test", 't', FLAG},       {"list", 'l', FLAG},
    {"recursive", 'r', FLAG},    {"threads", 'T', VALUE},   {"quiet", 'q', FLAG},
    {"verbose", 'v', FLAG},      {"progress", OPT_PROGRESS, FLAG},
    {"no-progress", OPT_NO_PROGRESS, FLAG},                 {"check", OPT_CHECK, FLAG},
    {"no-check", OPT_NO_CHECK, FLAG},                       {"help", 'h', FLAG},
    {"version", 'V', FLAG},
};

const char SHORT_FLAGS[] = "cdzkftlrqvhV";
const char SHORT_VALUES[] = "oST";

bool parse_threads(const std::string& text, int* threads) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *threads = atoi(text.c_str());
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
    case 'T':
      if (!parse_threads(value, &o->threads)) {
        *error = "invalid thread count '" + value + "'";
        return false;
      }
      break;
  }
  return true;
}

const LongOption* find_long(const std::string& name) {
  for (const LongOption& option : LONG_OPTIONS)
    if (name == option.name) return &option;
  return nullptr;
}

}  // namespace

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
    if (arg[1] == '-') {
      size_t equals = arg.find('=');
      std::string key = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const LongOption* option = find_long(key);
      if (option == nullptr) {
        *error = "unknown option '" + arg + "'";
        return KLM_PARSE_USAGE;
      }
      std::string value;
      if (option->takes == VALUE) {
        if (equals != std::string::npos) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          *error = "option '--" + key + "' needs a value";
          return KLM_PARSE_USAGE;
        }
      } else if (equals != std::string::npos) {
        *error = "option '--" + key + "' takes no value";
        return KLM_PARSE_USAGE;
      }
      if (!apply(option->short_name, value, o, error, &outcome)) return KLM_PARSE_USAGE;
      if (outcome != KLM_PARSE_RUN) return outcome;  // what follows is not looked at, as with other tools
      continue;
    }
    // A group of short options: flags, then at most one that takes a value,
    // which is the rest of the group or the next argument.
    for (size_t at = 1; at < arg.size(); at++) {
      char c = arg[at];
      if (strchr(SHORT_VALUES, c) != nullptr) {
        std::string value;
        if (at + 1 < arg.size()) {
          value = arg.substr(at + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          *error = std::string("option -") + c + " needs a value";
          return KLM_PARSE_USAGE;
        }
        if (!apply(c, value, o, error, &outcome)) return KLM_PARSE_USAGE;
        break;
      }
      if (strchr(SHORT_FLAGS, c) == nullptr) {
        *error = std::string("unknown option -- '") + c + "'";
        return KLM_PARSE_USAGE;
      }
      if (!apply(c, "", o, error, &outcome)) return KLM_PARSE_USAGE;
      if (outcome != KLM_PARSE_RUN) return outcome;
    }
  }
  if (!o->output.empty()) {
    if (o->operands.size() > 1) {
      *error = "-o takes one input file, not " + std::to_string(o->operands.size());
      return KLM_PARSE_USAGE;
    }
    if (o->to_stdout) {
      *error = "-o and -c name two outputs";
      return KLM_PARSE_USAGE;
    }
    if (o->mode == KLM_TEST || o->mode == KLM_LIST) {
      *error = "-o writes nothing with -t or -l";
      return KLM_PARSE_USAGE;
    }
  }
  return KLM_PARSE_RUN;
}

std::string klm_help_text(const std::string& name) {
  return "Usage: " + name + " [OPTION]... [FILE]...\n"
         "Compress each FILE into FILE.klm, or restore it with -d. With no FILE, or when FILE is -,\n"
         "read standard input and write standard output. Sources are kept unless --rm is given.\n"
         "\n"
         "  -z, --compress       compress (the default)\n"
         "  -d, --decompress     restore FILE.klm into FILE\n"
         "  -c, --stdout         write to standard output; keep the sources\n"
         "  -o FILE              write the output of the one input into FILE\n"
         "  -k, --keep           keep the sources (the default)\n"
         "      --rm             remove each source once its output is complete\n"
         "  -f, --force          replace existing outputs; compress names with the suffix;\n"
         "                       write compressed data to a terminal\n"
         "  -S, --suffix SUF     use the suffix SUF instead of .klm\n"
         "  -t, --test           check each compressed FILE, writing nothing\n"
         "  -l, --list           list sizes, ratio and checksum of each compressed FILE\n"
         "  -r, --recursive      go into folders\n"
         "  -T, --threads N      code N files at once (0: one per core; default 1)\n"
         "      --no-check       write no trailer: the output is exactly Kelm's\n"
         "  -q, --quiet          print no warnings\n"
         "  -v, --verbose        print a line per file\n"
         "      --progress       show the progress even when standard error is no terminal\n"
         "      --no-progress    never show the progress\n"
         "  -h, --help           print this help and exit\n"
         "  -V, --version        print the version and exit\n"
         "\n"
         "Exit status: 0 on success, 1 on an error, 2 when there was a warning only.\n"
         "unklm is klm -d, klmcat is klm -dc.\n";
}

std::string klm_version_text(const std::string& name) {
  return name + " (Kelm) " + kelm_version() + "\n";
}
