// klm as a user meets it: every option in a table of runs on one small
// folder, pipes, round trips of the corpus through klm, klm -d and UnKelm,
// damaged files, runs that are interrupted or meet a full disk, the
// metadata an output keeps, and several files at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "include/kelm.h"
#include "kelm_version.h"
#include "programs/klm_options.h"
#include "tests/support/process.h"
#include "tests/support/harness.h"

namespace {

// Compresses through the library in this process, with the trailer switched on, to give the bytes
// that klm's default output is compared with. A run that cannot be created fails the expectation
// and gives an empty result.
Bytes framed_of(const Bytes& input) {
  kelm_run* run = kelm_run_create();
  EXPECT_NE(run, nullptr);
  if (run == nullptr) return {};
  // The trailer is what sets these bytes apart from those of harness_compress, which the
  // --no-check case expects instead.
  kelm_run_set_trailer(run, 1);
  struct Source {
    const Bytes* bytes;
    size_t at;
  } source{&input, 0};
  Bytes output;
  auto read = [](void* user, void* buffer, size_t capacity) -> ptrdiff_t {
    auto* s = static_cast<Source*>(user);
    // Hands out what fits and moves the offset on. With 50000 bytes and a buffer of 32768, the
    // calls give 32768, then 17232, then 0, and that 0 marks the end of the input.
    size_t n = std::min(capacity, s->bytes->size() - s->at);
    memcpy(buffer, s->bytes->data() + s->at, n);
    s->at += n;
    return ptrdiff_t(n);
  };
  auto write = [](void* user, const void* data, size_t size) -> int {
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return 0;
  };
  EXPECT_EQ(kelm_run_compress(run, read, &source, write, &output), KELM_OK);
  kelm_run_free(run);
  return output;
}

// The files every case of the table starts from.
struct Sample {
  // Members are initialised in the order they are declared, so t and u must stay above the members
  // computed from them. Moved below, they would be read before they exist.
  Bytes t = make_text(50000, 1);
  Bytes u = make_text(3000, 2);
  Bytes framed_t = framed_of(t);
  Bytes framed_u = framed_of(u);
  Bytes plain_t = harness_compress(t).output;
};

// Built on the first call and shared by the tests after that, so the compressions run once for
// each test program. It is const because the expected bytes must not change between cases.
const Sample& sample() {
  static const Sample s;
  return s;
}

// Fills an empty folder with the files that the cases name. The file -x looks like an option,
// plain.kelm has no trailer, and dir holds one plain file and, a level deeper, one that is already
// compressed, so a recursive run meets both kinds whichever way it codes.
void lay_out(const TempDir& dir) {
  const Sample& s = sample();
  write_file(dir.file("t"), s.t);
  write_file(dir.file("u"), s.u);
  write_file(dir.file("-x"), s.u);
  write_file(dir.file("p.klm"), s.framed_t);
  write_file(dir.file("plain.kelm"), s.plain_t);
  mkdir(dir.file("dir").c_str(), 0755);
  mkdir(dir.file("dir/sub").c_str(), 0755);
  write_file(dir.file("dir/x"), s.t);
  write_file(dir.file("dir/sub/y.klm"), s.framed_u);
}

// What a file holds after a run.
enum Holds { ABSENT, T, U, FRAMED_T, FRAMED_U, PLAIN_T, NOT_EMPTY };

// Gives the expected bytes for a value of Holds, or nullptr for ABSENT and NOT_EMPTY, which stand
// for no particular content. Callers deal with those two before they dereference the result.
const Bytes* bytes_of(Holds holds) {
  const Sample& s = sample();
  switch (holds) {
    case T: return &s.t;
    case U: return &s.u;
    case FRAMED_T: return &s.framed_t;
    case FRAMED_U: return &s.framed_u;
    case PLAIN_T: return &s.plain_t;
    default: return nullptr;
  }
}

// Used inside regular expressions as well, where its full stop matches itself like any other
// character. Text added here with brackets, a plus or a question mark would need escaping.
const char* const HINT = "Try 'klm --help' for more information.\n";

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Klm, EveryOption) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;       // a regular expression for the whole of standard error
    Holds out;             // standard output; ABSENT: empty
    std::map<std::string, Holds> files;
    const char* argument0 = "klm";
  };
  // The display is drawn every quarter second: a file done sooner shows
  // nothing (tests/test_klm_blocks.cpp watches a longer one).
  const std::string progress = "";
  const std::string verbose = "klm: t: 50000 -> [0-9]+ bytes, ratio [0-9.]+, [0-9.]+ bits/byte, [0-9.]+ MB/s -> ";
  const Case cases[] = {
      {"compress, keeping the source", {"t"}, 0, "", ABSENT, {{"t", T}, {"t.klm", FRAMED_T}}},
      {"-k keeps", {"-k", "t"}, 0, "", ABSENT, {{"t", T}, {"t.klm", FRAMED_T}}},
      {"--keep keeps", {"--keep", "u"}, 0, "", ABSENT, {{"u", U}, {"u.klm", FRAMED_U}}},
      {"--rm removes the source", {"--rm", "t"}, 0, "", ABSENT, {{"t", ABSENT}, {"t.klm", FRAMED_T}}},
      {"-c writes standard output", {"-c", "t"}, 0, "", FRAMED_T, {{"t", T}, {"t.klm", ABSENT}}},
      {"--stdout", {"--stdout", "t"}, 0, "", FRAMED_T, {{"t.klm", ABSENT}}},
      {"-c with --rm keeps the source", {"-c", "--rm", "t"}, 0, "", FRAMED_T, {{"t", T}}},
      {"-z after -d compresses", {"-d", "-z", "t"}, 0, "", ABSENT, {{"t.klm", FRAMED_T}}},
      {"--compress", {"--compress", "u"}, 0, "", ABSENT, {{"u.klm", FRAMED_U}}},
      {"-d restores", {"-d", "p.klm"}, 0, "", ABSENT, {{"p", T}, {"p.klm", FRAMED_T}}},
      {"--decompress --rm", {"--decompress", "--rm", "p.klm"}, 0, "", ABSENT, {{"p", T}, {"p.klm", ABSENT}}},
      {"a name without its suffix finds the file", {"-d", "p"}, 0, "", ABSENT, {{"p", T}}},
      {"grouped -dc", {"-dc", "p.klm"}, 0, "", T, {{"p", ABSENT}}},
      {"grouped -dcf", {"-dcf", "p.klm"}, 0, "", T, {{"p", ABSENT}}},
      {"grouped -dck", {"-dck", "p.klm"}, 0, "", T, {{"p.klm", FRAMED_T}}},
      {"-o names the output", {"-o", "out", "t"}, 0, "", ABSENT, {{"out", FRAMED_T}, {"t.klm", ABSENT}}},
      {"-o attached", {"-oout", "t"}, 0, "", ABSENT, {{"out", FRAMED_T}}},
      {"--output=", {"--output=out", "t"}, 0, "", ABSENT, {{"out", FRAMED_T}}},
      {"-do", {"-do", "out", "p.klm"}, 0, "", ABSENT, {{"out", T}, {"p", ABSENT}}},
      {"-o with two files", {"-o", "out", "t", "u"}, 1, "klm: -o takes one input file, not 2\n" + std::string(HINT),
       ABSENT, {{"out", ABSENT}, {"t.klm", ABSENT}}},
      {"-o with -c", {"-c", "-o", "out", "t"}, 1, "klm: -o and -c name two outputs\n" + std::string(HINT), ABSENT,
       {{"out", ABSENT}}},
      {"an existing output stays", {"-o", "u", "t"}, 2,
       "klm: u: already exists; not overwritten \\(use -f to replace it\\)\n", ABSENT, {{"u", U}}},
      {"-f replaces it", {"-f", "-o", "u", "t"}, 0, "", ABSENT, {{"u", FRAMED_T}}},
      {"--force", {"--force", "-d", "-o", "t", "p.klm"}, 0, "", ABSENT, {{"t", T}}},
      {"the input as its own output", {"-f", "-o", "t", "t"}, 1, "klm: t: input and output are the same file\n",
       ABSENT, {{"t", T}}},
      {"-S", {"-S", ".zz", "t"}, 0, "", ABSENT, {{"t.zz", FRAMED_T}, {"t.klm", ABSENT}}},
      {"--suffix=", {"--suffix=.zz", "u"}, 0, "", ABSENT, {{"u.zz", FRAMED_U}}},
      {"-d with another suffix", {"-d", "-S", ".zz", "p.klm"}, 2, "klm: p.klm: unknown suffix -- ignored\n", ABSENT,
       {{"p", ABSENT}}},
      {"an empty suffix", {"-S", "", "t"}, 1, "klm: invalid suffix ''\n" + std::string(HINT), ABSENT, {}},
      {"a suffix with a slash", {"-S", "a/b", "t"}, 1, "klm: invalid suffix 'a/b'\n" + std::string(HINT), ABSENT,
       {{"t", T}}},
      {"-d without the suffix", {"-d", "t"}, 2, "klm: t: unknown suffix -- ignored\n", ABSENT, {{"t", T}}},
      {"-q keeps warnings quiet", {"-q", "-d", "t"}, 2, "", ABSENT, {}},
      {"--quiet", {"--quiet", "p.klm"}, 2, "", ABSENT, {{"p.klm.klm", ABSENT}}},
      {"a name with the suffix is not compressed again", {"p.klm"}, 2,
       "klm: p.klm: already has .klm suffix -- unchanged\n", ABSENT, {{"p.klm.klm", ABSENT}}},
      {"unless forced", {"-f", "p.klm"}, 0, "", ABSENT, {{"p.klm.klm", NOT_EMPTY}}},
      {"-t checks and writes nothing", {"-t", "p.klm"}, 0, "", ABSENT, {{"p", ABSENT}}},
      {"--test -v", {"--test", "-v", "p.klm"}, 0, "klm: p.klm: OK\n", ABSENT, {{"p", ABSENT}}},
      {"-t on a file without a trailer", {"-tv", "plain.kelm"}, 1,
       "klm: plain.kelm: no trailer: not a \\.klm file, or truncated\n", ABSENT, {}},
      {"-t --no-check on a file without a trailer", {"-tv", "--no-check", "plain.kelm"}, 0,
       "klm: plain.kelm: OK \\(no trailer: nothing could be checked\\)\n", ABSENT, {}},
      {"-l", {"-l", "p.klm"}, 0, "", NOT_EMPTY, {}},
      {"-v", {"-v", "t"}, 0, verbose + "t.klm\n", ABSENT, {{"t.klm", FRAMED_T}}},
      {"--verbose -d", {"--verbose", "-d", "p.klm"}, 0,
       "klm: p.klm: [0-9]+ -> 50000 bytes, checksum and length checked, [0-9.]+ MB/s -> p\n", ABSENT, {{"p", T}}},
      {"-d --no-check of a file without a trailer says so under -v", {"-dcv", "--no-check", "plain.kelm"}, 0,
       "klm: plain.kelm: [0-9]+ -> 50000 bytes, no trailer: nothing could be checked, [0-9.]+ MB/s\n", T, {}},
      {"--no-check writes Kelm's bytes", {"--no-check", "t"}, 0, "", ABSENT, {{"t.klm", PLAIN_T}}},
      {"--check", {"--no-check", "--check", "t"}, 0, "", ABSENT, {{"t.klm", FRAMED_T}}},
      {"--progress on a file", {"--progress", "t"}, 0, progress, ABSENT, {{"t.klm", FRAMED_T}}},
      {"--no-progress", {"--progress", "--no-progress", "t"}, 0, "", ABSENT, {{"t.klm", FRAMED_T}}},
      {"-r goes into folders", {"-r", "dir"}, 0, "", ABSENT,
       {{"dir/x.klm", FRAMED_T}, {"dir/sub/y.klm", FRAMED_U}, {"dir/sub/y.klm.klm", ABSENT}}},
      {"--recursive -d", {"--recursive", "-d", "dir"}, 0, "", ABSENT,
       {{"dir/sub/y", U}, {"dir/x", T}, {"dir/x.klm", ABSENT}}},
      {"a folder without -r", {"dir"}, 2, "klm: dir: is a directory -- ignored\n", ABSENT, {{"dir/x.klm", ABSENT}}},
      {"-T 2", {"-T", "2", "t", "u"}, 0, "", ABSENT, {{"t.klm", FRAMED_T}, {"u.klm", FRAMED_U}}},
      {"-T0 attached", {"-T0", "t", "u"}, 0, "", ABSENT, {{"t.klm", FRAMED_T}, {"u.klm", FRAMED_U}}},
      {"--threads=3", {"--threads=3", "-v", "u", "t"}, 0,
       "klm: u: 3000 -> [0-9]+ bytes.* -> u.klm\n" + verbose + "t.klm\n", ABSENT,
       {{"t.klm", FRAMED_T}, {"u.klm", FRAMED_U}}},
      {"a bad thread count", {"-T", "many", "t"}, 1, "klm: invalid thread count 'many'\n" + std::string(HINT), ABSENT,
       {{"t.klm", ABSENT}}},
      {"-- ends the options", {"--", "-x"}, 0, "", ABSENT, {{"-x.klm", FRAMED_U}}},
      {"-h", {"-h"}, 0, "", NOT_EMPTY, {}},
      {"--help wins over the rest", {"--help", "-x", "t"}, 0, "", NOT_EMPTY, {{"t.klm", ABSENT}}},
      {"-V", {"-V"}, 0, "", NOT_EMPTY, {}},
      {"an unknown short option", {"-dy", "p.klm"}, 1, "klm: unknown option -- 'y'\n" + std::string(HINT), ABSENT,
       {{"p", ABSENT}}},
      {"an unknown long option", {"--faster", "t"}, 1, "klm: unknown option '--faster'\n" + std::string(HINT), ABSENT,
       {{"t.klm", ABSENT}}},
      {"a value that is missing", {"t", "-S"}, 1, "klm: option -S needs a value\n" + std::string(HINT), ABSENT, {}},
      {"a flag with a value", {"--keep=yes", "t"}, 1, "klm: option '--keep' takes no value\n" + std::string(HINT),
       ABSENT, {}},
      {"a missing file, and the rest still done", {"missing", "u"}, 1, "klm: missing: No such file or directory\n",
       ABSENT, {{"u.klm", FRAMED_U}}},
      {"an error outweighs a warning", {"missing", "p.klm"}, 1,
       "klm: missing: No such file or directory\nklm: p.klm: already has .klm suffix -- unchanged\n", ABSENT, {}},
      {"unklm is klm -d", {"p.klm"}, 0, "", ABSENT, {{"p", T}}, "unklm"},
      {"klmcat is klm -dc", {"p.klm"}, 0, "", T, {{"p", ABSENT}}, "/usr/bin/klmcat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    lay_out(dir);
    ProcessResult run = run_klm(c.argument0, c.args, dir.path());
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << "standard error: " << run.err;
    if (c.out == ABSENT) {
      EXPECT_TRUE(run.out.empty()) << run.out.size() << " bytes on standard output";
    } else if (c.out == NOT_EMPTY) {
      EXPECT_FALSE(run.out.empty());
    } else {
      EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == *bytes_of(c.out)) << run.out.size() << " bytes";
    }
    for (const auto& [name, holds] : c.files) {
      SCOPED_TRACE(name);
      if (holds == ABSENT) {
        EXPECT_FALSE(file_exists(dir.file(name)));
      } else if (holds == NOT_EMPTY) {
        EXPECT_FALSE(read_file(dir.file(name)).empty());
      } else {
        EXPECT_TRUE(read_file(dir.file(name)) == *bytes_of(holds));
      }
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(Klm, HelpVersionAndListTexts) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  lay_out(dir);
  ProcessResult help = run_klm("klm", {"--help"}, dir.path());
  EXPECT_EQ(help.out.rfind("Usage: klm [OPTION]... [FILE]...\n", 0), 0u) << help.out;
  for (const char* option : {"--stdout", "--decompress", "--compress", "--keep", "--rm", "--force", "-o FILE",
                             "--suffix", "--test", "--list", "--recursive", "--threads", "--quiet", "--verbose",
                             "--progress", "--no-progress", "--no-check", "--help", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.err, "");
  ProcessResult version = run_klm("klm", {"--version"}, dir.path());
  EXPECT_EQ(version.out, "klm (Kelm) " KELM_VERSION_TEXT "\n");
  EXPECT_EQ(version.status, 0);

  const std::string framed_size = std::to_string(sample().framed_t.size());
  ProcessResult list = run_klm("klm", {"-l", "--no-check", "p.klm", "plain.kelm"}, dir.path());
  EXPECT_EQ(list.status, 0) << list.err;
  const std::string want =
      "  compressed     original   ratio  check  name\n" +
      std::string(12 - framed_size.size(), ' ') + framed_size + "        50000   [0-9.]{5}  crc32c p.klm\n" +
      " +[0-9]+            -       -  none   plain.kelm\n"
      " +[0-9]+            -       -         \\(totals\\)\n";
  EXPECT_TRUE(std::regex_match(list.out, std::regex(want))) << list.out;
}

// The option names a text shows: "-x" and "--name" as --help writes them,
// or as the manual does with roff's "\-" for a hyphen and its font changes.
// Groups such as -dc and values such as -T4 are words of their own.
std::set<std::string> option_words(const std::string& text) {
  static const std::regex hyphen(R"(\\-)"), font(R"(\\f[BIRP])");
  static const std::regex word(R"((^|[^A-Za-z0-9-])(--?[A-Za-z0-9][A-Za-z0-9-]*))");
  std::string plain = std::regex_replace(std::regex_replace(text, hyphen, "-"), font, "");
  std::set<std::string> words;
  for (auto it = std::sregex_iterator(plain.begin(), plain.end(), word); it != std::sregex_iterator(); ++it)
    words.insert((*it)[2]);
  return words;
}

// Every name of the option table is in klm(1), and every option in --help
// by the forms the table gives it; neither text names an option the table
// lacks. A single dash and one letter, or two dashes, is an option name.
TEST(Klm, HelpAndManualNameEveryOptionOfTheTable) {
  size_t count;
  const KlmOption* table = klm_options_table(&count);
  std::set<std::string> names;
  for (size_t i = 0; i < count; i++) {
    if (klm_option_has_short(table[i])) names.insert(std::string("-") + table[i].code);
    if (table[i].name != nullptr) names.insert(std::string("--") + table[i].name);
    if (table[i].alias != nullptr) names.insert(std::string("--") + table[i].alias);
  }

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ProcessResult help = run_klm("klm", {"--help"}, dir.path());
  ASSERT_EQ(help.status, 0);
  std::set<std::string> in_help = option_words(help.out);
  for (size_t i = 0; i < count; i++) {
    const KlmOption& option = table[i];
    SCOPED_TRACE(option.name != nullptr ? option.name : std::string(1, option.code));
    if (option.help == KLM_HELP_NONE) continue;
    EXPECT_NE(help.out.find(klm_option_help_line(option)), std::string::npos);
    if (klm_option_has_short(option)) {
      EXPECT_EQ(in_help.count(std::string("-") + option.code), 1u);
    }
    if (option.help == KLM_HELP_BOTH) {
      EXPECT_EQ(in_help.count(std::string("--") + option.name), 1u);
    }
  }

  Bytes page = read_file(std::string(KELM_SOURCE_DIR) + "/man/klm.1.in");
  std::string manual(page.begin(), page.end());
  size_t start = manual.find("\n.SH OPTIONS\n");
  ASSERT_NE(start, std::string::npos);
  size_t end = manual.find("\n.SH ", start + 1);
  std::set<std::string> in_manual = option_words(manual.substr(start, end - start));
  for (const std::string& name : names) EXPECT_EQ(in_manual.count(name), 1u) << name << " is not in klm(1)";

  for (const auto* words : {&in_help, &in_manual})
    for (const std::string& word : *words)
      if (word.size() == 2 || word.compare(0, 2, "--") == 0) {
        EXPECT_EQ(names.count(word), 1u) << word << " is no option of the table";
      }
}

// Standard input to standard output, from a file and from a pipe, both ways;
// and a pipe with no trailer at its end read by -l.
TEST(Klm, PipesBothWays) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  lay_out(dir);
  const Sample& s = sample();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const Bytes* input;
    bool through_pipe;
    const Bytes* output;
    const char* err = "";  // a regular expression
  };
  // A - among files is standard input in its place.
  const Bytes framed_u_then_t = joined(s.framed_u, s.framed_t);
  const Bytes t_then_u = joined(s.t, s.u);
  const Case cases[] = {
      {"compress a redirected file", {}, &s.t, false, &s.framed_t},
      {"compress a pipe", {}, &s.t, true, &s.framed_t},
      {"compress - from a pipe", {"-"}, &s.u, true, &s.framed_u},
      {"restore a pipe", {"-d"}, &s.framed_t, true, &s.t},
      {"restore a redirected file", {"-d", "-"}, &s.framed_u, false, &s.u},
      {"restore a plain stream from a pipe, unchecked", {"-d", "--no-check"}, &s.plain_t, true, &s.t},
      {"klmcat of a pipe", {"-c", "-d"}, &s.framed_t, true, &s.t},
      {"-c of a file and -", {"-c", "u", "-"}, &s.t, false, &framed_u_then_t},
      {"-c of a file and - from a pipe", {"-c", "u", "-"}, &s.t, true, &framed_u_then_t},
      {"-dc of - and a file", {"-dc", "-", "dir/sub/y.klm"}, &s.framed_t, true, &t_then_u},
      {"the progress of a short pipe is over before it is drawn", {"--progress"}, &s.t, true, &s.framed_t, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int in_fd;
    if (c.through_pipe) {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      // Each input fits in the pipe's buffer: written whole before the start.
      ASSERT_LT(c.input->size(), 65536u);
      ASSERT_EQ(write(ends[1], c.input->data(), c.input->size()), ssize_t(c.input->size()));
      close(ends[1]);
      in_fd = ends[0];
    } else {
      ASSERT_TRUE(write_file(dir.file("stdin"), *c.input));
      in_fd = open(dir.file("stdin").c_str(), O_RDONLY);
      ASSERT_GE(in_fd, 0);
    }
    ProcessResult run = run_klm("klm", c.args, dir.path(), in_fd);
    close(in_fd);
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << run.err;
    EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == *c.output) << run.out.size() << " bytes";
  }
}

// A terminal neither takes compressed data nor gives it, unless forced.
TEST(Klm, TerminalsAreRefusedUnlessForced) {
  // The test keeps the master side and gives klm the slave side, which the program sees as a
  // terminal. O_NOCTTY keeps it from becoming the controlling terminal of the test program.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  const char* slave_name = ptsname(master);
  ASSERT_NE(slave_name, nullptr);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  lay_out(dir);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool terminal_in;  // else the terminal is standard output
    int status;
    // Compared as plain text, unlike the patterns in the tables above, so the brackets are not
    // escaped.
    const char* err;
  };
  const Case cases[] = {
      {"compressing to a terminal", {"-c", "u"}, false, 1,
       "klm: compressed data not written to a terminal (use -f to force)\n"},
      {"standard input to a terminal", {}, false, 1,
       "klm: compressed data not written to a terminal (use -f to force)\n"},
      {"forced", {"-cf", "u"}, false, 0, ""},
      {"restoring to a terminal is fine", {"-dc", "p.klm"}, false, 0, ""},
      {"restoring from a terminal", {"-d"}, true, 1,
       "klm: compressed data not read from a terminal (use -f to force)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int slave = open(slave_name, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::vector<std::string> args{"klm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildSetup setup;
    setup.cwd = dir.path();
    // Opened for each case, though klm gets it only when the terminal is standard output. The case
    // without operands compresses this file from its standard input.
    int in = open(dir.file("u").c_str(), O_RDONLY);
    setup.stdin_fd = c.terminal_in ? slave : in;
    if (!c.terminal_in) setup.stdout_fd = slave;
    // What reaches the terminal is read as it comes: a full terminal would
    // hold up the program.
    std::atomic<bool> running{true};
    // Empties the terminal until running turns false. The bytes are thrown away, since the cases
    // check only the status and standard error.
    std::thread reader([&] {
      char drain[4096];
      while (running) {
        pollfd ready{master, POLLIN, 0};
        // The wait lasts 10 ms at most, so the loop comes back to look at running. A plain read
        // could block for good once the program has ended and nothing more arrives, and the join
        // would then hang.
        if (poll(&ready, 1, 10) > 0 && read(master, drain, sizeof drain) < 0) break;
      }
    });
    ProcessResult run = run_process(program_path("klm"), args, setup);
    // The flag goes down before the join, or the thread would not stop. The join comes before the
    // ASSERT below, which leaves the function when it fails: destroying a thread that was not
    // joined ends the whole test program. The descriptors are closed only when the reader no
    // longer uses them.
    running = false;
    reader.join();
    close(in);
    close(slave);
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  close(master);
}

// The corpus compressed by klm, several files at once, restores through klm
// -d and through UnKelm; and -T 4 writes the bytes that one at a time does.
TEST(Klm, CorpusRoundTripsThroughKlmAndUnKelm) {
  // Without a corpus folder the test still runs, on generated files alone. names and originals run
  // in parallel: the same index belongs to the same file.
  std::string corpus = corpus_dir();
  std::vector<std::string> names;
  std::vector<Bytes> originals;
  if (!corpus.empty()) {
    for (const char* name : {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c", "grammar.lsp", "kennedy.xls",
                             "lcet10.txt", "plrabn12.txt", "ptt5", "sum", "xargs.1"}) {
      names.push_back(name);
      originals.push_back(read_file(corpus + "/" + name));
    }
  }
  // Twenty files in all, generated ones filling up what the corpus lacks.
  for (int i = 0; names.size() < 20; i++) {
    names.push_back("gen" + std::to_string(i));
    // Every third generated file is random and the rest are text, each with its own size and seed.
    // For i = 0 that is 20000 bytes of text, for i = 1 it is 27919 bytes of text, and for i = 2 it
    // is 6998 random bytes.
    originals.push_back(i % 3 == 2 ? make_random(5000 + 999 * i, i) : make_text(20000 + 7919 * i, 40 + i));
  }
  // The same inputs go into both folders, so the outputs of one thread and of four can be compared
  // file by file.
  TempDir one, four;
  ASSERT_TRUE(one.ok() && four.ok());
  std::vector<std::string> operands{"-T", "1"};
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_TRUE(write_file(one.file(names[i]), originals[i]));
    ASSERT_TRUE(write_file(four.file(names[i]), originals[i]));
    operands.push_back(names[i]);
  }
  ProcessResult serial = run_klm("klm", operands, one.path());
  EXPECT_EQ(serial.status, 0) << serial.err;
  // Replaces the value after -T, which is why that option stands first in the list. The -v added
  // behind the file names relies on klm taking options after operands.
  operands[1] = "4";
  operands.push_back("-v");
  ProcessResult parallel = run_klm("klm", operands, four.path());
  EXPECT_EQ(parallel.status, 0) << parallel.err;
  // The lines of -v come in the order of the operands.
  size_t at = 0;
  for (const std::string& name : names) {
    // Each search starts where the last line was found, so a line printed ahead of its turn is
    // missed and reported. After a miss the position stays, and the remaining names are still
    // checked.
    size_t line = parallel.err.find("klm: " + name + ": ", at);
    EXPECT_NE(line, std::string::npos) << name << " out of order in\n" << parallel.err;
    at = line == std::string::npos ? at : line;
  }
  for (size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    Bytes framed = read_file(one.file(names[i] + ".klm"));
    EXPECT_FALSE(framed.empty());
    EXPECT_TRUE(read_file(four.file(names[i] + ".klm")) == framed);
    // The original must go before klm -d runs below: an output that exists is not overwritten
    // without -f, and the last comparison would then read the original instead of a restored file.
    ASSERT_EQ(unlink(one.file(names[i]).c_str()), 0);
    // UnKelm writes under a name of its own, so the plain name stays free for klm -d.
    ProcessResult unkelm = run_program("UnKelm", {names[i] + ".klm", names[i] + ".unkelm"}, one.path());
    EXPECT_EQ(unkelm.status, 0) << unkelm.out;
    EXPECT_TRUE(read_file(one.file(names[i] + ".unkelm")) == originals[i]);
  }
  std::vector<std::string> restore{"-d", "-T", "3"};
  for (const std::string& name : names) restore.push_back(name + ".klm");
  ProcessResult restored = run_klm("klm", restore, one.path());
  EXPECT_EQ(restored.status, 0) << restored.err;
  for (size_t i = 0; i < names.size(); i++) EXPECT_TRUE(read_file(one.file(names[i])) == originals[i]) << names[i];
}

// One flipped bit in the stream or in the trailer: -t and -d fail with
// status 1, and -d leaves no output, under its name or a temporary one.
TEST(Klm, AFlippedBitFailsTestAndRestoreAndLeavesNoOutput) {
  const Bytes& framed = sample().framed_t;
  const size_t stream = framed.size() - KELM_TRAILER_SIZE;
  struct Case {
    const char* what;
    size_t byte;
    const char* reason;  // a regular expression
  };
  const Case cases[] = {
      {"stream start", 0, "damaged \\(.*\\)"},
      {"stream middle", stream / 2, "damaged \\(.*\\)"},
      // The coder's last flush writes a few bits more than the decoder
      // needs: a flip there restores the same bytes (see the sweep in the
      // trailer tests). A byte before them:
      {"near the stream end", stream - 8, "damaged \\(.*\\)"},
      {"length", stream + 1, "damaged \\(length mismatch\\)"},
      {"checksum", stream + 10, "damaged \\(checksum mismatch\\)"},
      {"magic", stream + 14, "no trailer: not a \\.klm file, or truncated"},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"-t", "-d", "-dc", "-d --rm"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + mode);
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      Bytes damaged = framed;
      damaged[c.byte] ^= 0x10;
      ASSERT_TRUE(write_file(dir.file("f.klm"), damaged));
      std::vector<std::string> args;
      if (std::string(mode) == "-d --rm") {
        args = {"-d", "--rm", "f.klm"};
      } else {
        args = {mode, "f.klm"};
      }
      ProcessResult run = run_klm("klm", args, dir.path());
      ASSERT_TRUE(run.exited) << "signal " << run.signal;
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(std::regex_match(run.err, std::regex(std::string("klm: f\\.klm: ") + c.reason + "\n"))) << run.err;
      EXPECT_FALSE(file_exists(dir.file("f")));
      EXPECT_TRUE(leftovers(dir.path()).empty());
      EXPECT_TRUE(read_file(dir.file("f.klm")) == damaged);
    }
  }
  // A file that is no Kelm stream at all.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("photo.klm"), make_random(20000, 5)));
  ProcessResult foreign = run_klm("klm", {"-d", "photo.klm"}, dir.path());
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err, "klm: photo.klm: no trailer: not a .klm file, or truncated\n");
  EXPECT_FALSE(file_exists(dir.file("photo")));
}

// Gives -1 for a file that cannot be looked at, so a test for more than 0 turns down missing and
// empty files alike.
off_t size_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The temporary output of a run under way, once it holds some bytes; ""
// after a minute.
std::string await_temporary(const std::string& folder) {
  // 60000 rounds with a pause of 1 ms each make up the minute. A name that disappears between the
  // listing and the size check counts as -1 and is passed over.
  for (int waited_ms = 0; waited_ms < 60000; waited_ms++) {
    for (const std::string& name : leftovers(folder))
      if (size_of(folder + "/" + name) > 0) return folder + "/" + name;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return "";
}

// 6 << 20 is 6291456 bytes. The interruption test needs a run that is still at work when the
// signal arrives; a text that is too short would let it finish first.
const Bytes& long_text() {
  static const Bytes text = make_text(6 << 20, 77);
  return text;
}

// SIGINT or SIGTERM part-way: the program ends by the signal, with no
// output under the real name or a temporary one and the source intact;
// while it ran, the output was its owner's alone. With two files at once,
// both unfinished outputs go.
TEST(Klm, AnInterruptedRunLeavesNoPartialFile) {
  const Bytes& text = long_text();
  const Bytes framed = framed_of(text);
  for (int sig : {SIGINT, SIGTERM}) {
    for (bool restoring : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (restoring ? ", restoring" : ", compressing two at once"));
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      const std::string source = restoring ? "big.klm" : "big";
      ASSERT_TRUE(write_file(dir.file(source), restoring ? framed : text));
      // The source is readable by all, so the mode 0600 found on the temporary file further down
      // cannot simply be the source's mode.
      ASSERT_EQ(chmod(dir.file(source).c_str(), 0644), 0);
      std::vector<std::string> args{"klm", "-d", source};
      if (!restoring) {
        ASSERT_TRUE(write_file(dir.file("second"), text));
        args = {"klm", "-T", "2", source, "second"};
      }
      ChildSetup setup;
      setup.cwd = dir.path();
      Child child = start_process(program_path("klm"), args, setup);
      std::string temporary = await_temporary(dir.path());
      ASSERT_FALSE(temporary.empty());
      if (!restoring) {
        // Both runs under way.
        for (int waited_ms = 0; leftovers(dir.path()).size() < 2 && waited_ms < 60000; waited_ms++) {
          // This loop counts names and does not wait for bytes: two temporary files mean that both
          // threads have opened their outputs.
          timespec pause{0, 1000000};
          nanosleep(&pause, nullptr);
        }
        EXPECT_EQ(leftovers(dir.path()).size(), 2u);
      }
      struct stat info;
      // If the file is gone by now the mode check is left out; a run that finished too early is
      // reported by the check on how it ended.
      if (stat(temporary.c_str(), &info) == 0) {
        EXPECT_EQ(info.st_mode & 0777, 0600u);
      }
      kill(child.pid, sig);
      ProcessResult run = finish_process(child);
      // The program must die of the signal itself and not exit with a status of its own, so that
      // whoever started it can tell an interruption from a failure.
      EXPECT_FALSE(run.exited) << "status " << run.status << ": " << run.err;
      EXPECT_EQ(run.signal, sig);
      EXPECT_FALSE(file_exists(dir.file(restoring ? "big" : "big.klm")));
      EXPECT_FALSE(file_exists(dir.file("second.klm")));
      EXPECT_TRUE(leftovers(dir.path()).empty());
      EXPECT_TRUE(read_file(dir.file(source)) == (restoring ? framed : text));
    }
  }
}

// A write that fails: a full device as standard output or as -o, and a
// file-size limit on a file output.
TEST(Klm, AFullDiskLeavesNoPartialFileAndTheSourceIntact) {
  // Writes to this Linux device fail with the error of a full disk, which gives that failure
  // without filling one.
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const Sample& s = sample();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool stdout_full;
    long long size_limit;
    const char* err;
    const char* absent;
  };
  // The case with -o /dev/full needs -f because the device already exists, and an existing output
  // is otherwise refused. The two limit cases ask for --rm, to show that a failed run keeps its
  // source even then. Restoring p.klm would write 50000 bytes, well past the limit of 4096.
  const Case cases[] = {
      {"-c into /dev/full", {"-c", "t"}, true, -1, "klm: stdout: No space left on device\n", "t.klm"},
      {"-dc into /dev/full", {"-dc", "p.klm"}, true, -1, "klm: stdout: No space left on device\n", "p"},
      {"-o /dev/full", {"-f", "-o", "/dev/full", "t"}, false, -1, "klm: /dev/full: No space left on device\n",
       "t.klm"},
      {"a file-size limit, compressing", {"--rm", "t"}, false, 4096, "klm: t.klm: File too large\n", "t.klm"},
      {"a file-size limit, restoring", {"--rm", "-d", "p.klm"}, false, 4096, "klm: p: File too large\n", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    lay_out(dir);
    std::vector<std::string> args{"klm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildSetup setup;
    setup.cwd = dir.path();
    // The limit is part of the child's setup, so the test can still write its own files in full.
    setup.file_size_limit = c.size_limit;
    int full = -1;
    if (c.stdout_full) {
      full = open("/dev/full", O_WRONLY);
      ASSERT_GE(full, 0);
      setup.stdout_fd = full;
    }
    ProcessResult run = run_process(program_path("klm"), args, setup);
    if (full >= 0) close(full);
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(file_exists(dir.file(c.absent)));
    EXPECT_TRUE(leftovers(dir.path()).empty());
    // Both possible sources are compared in each case, whichever of them the run read.
    EXPECT_TRUE(read_file(dir.file("t")) == s.t);
    EXPECT_TRUE(read_file(dir.file("p.klm")) == s.framed_t);
  }
}

// The output keeps the source's permission bits, its times to the
// nanosecond and, as root, its owner and group; both ways.
TEST(Klm, ModeTimesAndOwnerAreKept) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir.file("f"), sample().u));
  // Giving a file to another owner takes root. The ids set below differ from root's own 0, so an
  // output that merely kept the ids it was created with would show.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dir.file("f").c_str(), 4321, 8765), 0);
  }
  for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755), mode_t(0404)}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    // The restore of the previous round kept f.klm, and an existing output would stop the
    // compression. In the first round there is nothing to remove and the failure does not matter.
    unlink(dir.file("f.klm").c_str());
    ASSERT_EQ(chmod(dir.file("f").c_str(), mode), 0);
    // The first entry is the access time, the second the modification time; only the second is
    // checked, as reading a file may change the first. Its nanoseconds have nine significant
    // digits, so a copy made in microseconds would give 987654000 and fail.
    const timespec times[2] = {{1000000000, 111111111}, {1234567890, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("f").c_str(), times, 0), 0);
    // --rm takes f away, so the f examined below is the one that klm -d made. The restore keeps
    // f.klm, so that both outputs can be examined.
    ProcessResult packed = run_klm("klm", {"--rm", "f"}, dir.path());
    ASSERT_EQ(packed.status, 0) << packed.err;
    ProcessResult restored = run_klm("klm", {"-d", "-k", "f.klm"}, dir.path());
    ASSERT_EQ(restored.status, 0) << restored.err;
    for (const char* name : {"f.klm", "f"}) {
      SCOPED_TRACE(name);
      struct stat info;
      ASSERT_EQ(stat(dir.file(name).c_str(), &info), 0);
      // The mask takes in the set-user-ID, set-group-ID and sticky bits too, so an output that
      // gained one of them fails.
      EXPECT_EQ(info.st_mode & 07777, mode);
      EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
      EXPECT_EQ(info.st_mtim.tv_nsec, 987654321);
      if (root) {
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 8765u);
      }
    }
    EXPECT_TRUE(read_file(dir.file("f")) == sample().u);
  }
  // The checks on mode, times and content have already run by this point. Skipping here only makes
  // the report show that owner and group were not covered.
  if (!root) GTEST_SKIP() << "owner and group checked only as root";
}

}  // namespace
