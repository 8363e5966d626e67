// klm on files that are no .klm file: a file without a trailer is refused
// by -d, -t and -l unless --no-check asks for an unchecked restore; the
// bytes a plain stream may have after it, at the edges; and a trailer read
// first, whose declared length bounds what a damaged stream writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "include/kelm.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"

namespace {

const char* const NO_TRAILER = "no trailer: not a .klm file, or truncated";

// A coding of `input` on a run of its own: framed or plain, with the bits
// the coder wrote.
struct Coded {
  Bytes bytes;
  unsigned long long bits = 0;
};

Coded compress_with(const Bytes& input, bool framed) {
  Coded coded;
  kelm_run* run = kelm_run_create();
  EXPECT_NE(run, nullptr);
  if (run == nullptr) return coded;
  kelm_run_set_trailer(run, framed ? 1 : 0);
  coded.bytes.resize(kelm_compress_bound(input.size()) + KELM_TRAILER_SIZE);
  size_t size = 0;
  EXPECT_EQ(kelm_run_compress_into(run, input.data(), input.size(), coded.bytes.data(), coded.bytes.size(), &size),
            KELM_OK);
  coded.bytes.resize(size);
  coded.bits = kelm_run_bits_coded(run);
  kelm_run_free(run);
  return coded;
}

// What the library makes of `input` as a framed expansion: its status, its
// trailer outcome and the bytes restored.
struct Expanded {
  int status;
  int outcome;
  Bytes output;
};

Expanded expand_framed(const Bytes& input) {
  Expanded result{-1, -1, {}};
  kelm_run* run = kelm_run_create();
  EXPECT_NE(run, nullptr);
  if (run == nullptr) return result;
  kelm_run_set_trailer(run, 1);
  result.output.resize(1 << 20);
  size_t size = 0;
  result.status = kelm_run_expand_into(run, input.data(), input.size(), result.output.data(), result.output.size(),
                                       &size);
  result.output.resize(size);
  result.outcome = kelm_run_trailer_outcome(run);
  kelm_run_free(run);
  return result;
}

// klm with `input` on a pipe as its standard input; a thread writes it, so
// any size goes.
ProcessResult run_klm_on_pipe(const std::vector<std::string>& operands, const std::string& cwd, const Bytes& input) {
  int ends[2];
  // The child must not hold the writing end, or the pipe never ends.
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  // A program that stops reading early fails the writer's write, not the test.
  signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = write(ends[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    close(ends[1]);
  });
  ProcessResult run = run_klm("klm", operands, cwd, ends[0]);
  close(ends[0]);
  writer.join();
  return run;
}

const std::string LIST_HEADER = "  compressed     original   ratio  check  name\n";

// The files of the issue: none holds a trailer. The first 100-byte random
// file that the decoder takes for a whole plain stream is among them, with
// two that it does not.
struct Unframed {
  const char* what;
  Bytes bytes;
};

std::vector<Unframed> unframed_files() {
  const Bytes text = make_text(40000, 3);
  Bytes cut = compress_with(text, true).bytes;
  cut.resize(cut.size() - 8);
  std::vector<Unframed> files{{"an empty file", {}},
                              {"one byte A", {'A'}},
                              {"a .klm file cut by 8 bytes", cut},
                              {"a plain stream", compress_with(text, false).bytes},
                              {"random bytes that fail to decode", make_random(100, 1)},
                              {"more of them", make_random(100, 2)}};
  for (uint32_t seed = 3; seed < 20000; seed++) {
    Bytes random = make_random(100, seed);
    if (expand_framed(random).status == KELM_OK) {
      files.push_back({"random bytes that decode", random});
      break;
    }
  }
  EXPECT_EQ(files.back().what, std::string("random bytes that decode"));
  return files;
}

// Without --no-check, every way klm reads a file refuses one without a
// trailer before writing anything: status 1 and the line that says why, no
// output under any name, the file kept even with --rm. A pipe's end is seen
// only once it is read: the same line and status for each that decodes.
TEST(KlmHostileTrailer, AFileWithoutATrailerIsRefusedUnlessUnchecked) {
  for (const Unframed& file : unframed_files()) {
    SCOPED_TRACE(file.what);
    const Expanded library = expand_framed(file.bytes);
    const bool decodes = library.status == KELM_OK;
    if (decodes) {
      EXPECT_EQ(library.outcome, KELM_TRAILER_ABSENT);
    }
    struct Mode {
      const char* argument0;
      std::vector<std::string> args;
      std::string out;  // standard output of a refusal
    };
    const Mode modes[] = {{"klm", {"-d", "x.klm"}, ""},      {"klm", {"-d", "--rm", "x.klm"}, ""},
                          {"klm", {"-t", "x.klm"}, ""},      {"klm", {"-dc", "x.klm"}, ""},
                          {"klm", {"-l", "x.klm"}, LIST_HEADER}, {"unklm", {"x.klm"}, ""},
                          {"klmcat", {"x.klm"}, ""},         {"klm", {"-d", "-o", "y", "x.klm"}, ""}};
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(mode.argument0) + " " + mode.args[0]);
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      ASSERT_TRUE(write_file(dir.file("x.klm"), file.bytes));
      ProcessResult run = run_klm(mode.argument0, mode.args, dir.path());
      ASSERT_TRUE(run.exited) << "signal " << run.signal;
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, std::string(mode.argument0) + ": x.klm: " + NO_TRAILER + "\n");
      EXPECT_EQ(run.out, mode.out);
      EXPECT_FALSE(file_exists(dir.file("x")));
      EXPECT_FALSE(file_exists(dir.file("y")));
      EXPECT_TRUE(read_file(dir.file("x.klm")) == file.bytes);
      EXPECT_TRUE(leftovers(dir.path()).empty());
    }
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    if (decodes) {
      for (const char* mode : {"-dc", "-t", "-l"}) {
        SCOPED_TRACE(std::string("a pipe, ") + mode);
        ProcessResult run = run_klm_on_pipe({mode}, dir.path(), file.bytes);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("klm: stdin: ") + NO_TRAILER + "\n");
      }
    }

    // Asked for unchecked: what the library restores, with the note of -v;
    // -l lists the file with no check.
    ASSERT_TRUE(write_file(dir.file("x.klm"), file.bytes));
    ProcessResult restored = run_klm("klm", {"-dcv", "--no-check", "x.klm"}, dir.path());
    ProcessResult tested = run_klm("klm", {"-tv", "--no-check", "x.klm"}, dir.path());
    ProcessResult listed = run_klm("klm", {"-l", "--no-check", "x.klm"}, dir.path());
    EXPECT_EQ(listed.status, 0);
    EXPECT_TRUE(std::regex_match(listed.out, std::regex(LIST_HEADER + " +[0-9]+            -       -  none   x\\.klm\n")))
        << listed.out;
    if (decodes) {
      EXPECT_EQ(restored.status, 0) << restored.err;
      EXPECT_TRUE(Bytes(restored.out.begin(), restored.out.end()) == library.output);
      EXPECT_TRUE(std::regex_match(restored.err, std::regex("klm: x\\.klm: [0-9]+ -> [0-9]+ bytes, no trailer: "
                                                            "nothing could be checked, [0-9.]+ MB/s\n")))
          << restored.err;
      EXPECT_EQ(tested.status, 0);
      EXPECT_EQ(tested.err, "klm: x.klm: OK (no trailer: nothing could be checked)\n");
      ProcessResult piped = run_klm_on_pipe({"-d", "--no-check"}, dir.path(), file.bytes);
      EXPECT_EQ(piped.status, 0) << piped.err;
      EXPECT_TRUE(Bytes(piped.out.begin(), piped.out.end()) == library.output);
    } else {
      EXPECT_EQ(restored.status, 1);
      EXPECT_TRUE(std::regex_match(restored.err, std::regex("klm: x\\.klm: damaged .*\n"))) << restored.err;
      EXPECT_EQ(tested.status, 1);
    }
  }
}

// A listing of good files and one without a trailer: rows and totals for
// the good ones, the line for the other, status 1.
TEST(KlmHostileTrailer, AListingRefusesAFileWithoutATrailerAndListsTheRest) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Bytes text = make_text(20000, 9);
  ASSERT_TRUE(write_file(dir.file("a.klm"), compress_with(text, true).bytes));
  ASSERT_TRUE(write_file(dir.file("b.klm"), compress_with(text, true).bytes));
  ASSERT_TRUE(write_file(dir.file("plain.klm"), compress_with(text, false).bytes));
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("-T ") + threads);
    ProcessResult run = run_klm("klm", {"-l", "-T", threads, "a.klm", "plain.klm", "b.klm"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string("klm: plain.klm: ") + NO_TRAILER + "\n");
    const std::string want = LIST_HEADER +
                             " +[0-9]+        20000 +[0-9.]+  crc32c a\\.klm\n"
                             " +[0-9]+        20000 +[0-9.]+  crc32c b\\.klm\n"
                             " +[0-9]+        40000 +[0-9.]+         \\(totals\\)\n";
    EXPECT_TRUE(std::regex_match(run.out, std::regex(want))) << run.out;
  }
}

// How many bytes may follow a plain stream. The rule counts from the last
// byte the decoder reads, which is not the stream's last byte: its 16-bit
// register reads up to two bytes past it, and the encoder's end holds a few
// bits the decoder never needs. 8 or more bytes after that last byte read
// are a damaged trailer, and the same between a stream and its trailer are
// data before it; so 10 bytes after a stream never pass, and 8 or 9 may, as
// the stream's last bits fall: pinned here on two streams. klm refuses
// every plain stream without --no-check; with it, it keeps to the library's
// rule.
TEST(KlmHostileTrailer, BytesAfterTheStreamAtTheEdges) {
  // Short inputs: the model fills no table, so the streams are the same in
  // every build.
  const Bytes text = make_text(100, 1);
  struct Stream {
    const char* what;
    Bytes input;
    Coded plain;
  };
  Stream streams[] = {{"the empty input's stream", {}, compress_with({}, false)},
                      {"a text's stream", text, compress_with(text, false)}};
  struct Case {
    int stream;
    size_t extra;  // bytes after the stream's last byte (and before the trailer, when framed)
    bool framed;
    int status;
    int outcome;
    const char* no_check_err;  // klm -d --no-check's standard error, the reason after the name
  };
  const char* const damaged = "damaged or not a .klm file (no trailer after the stream)";
  const char* const between = "damaged (data between the stream and its trailer)";
  const Case cases[] = {
      {0, 7, false, KELM_OK, KELM_TRAILER_ABSENT, nullptr},
      {0, 8, false, KELM_OK, KELM_TRAILER_ABSENT, nullptr},
      {0, 9, false, KELM_DAMAGED_INPUT, KELM_TRAILER_DAMAGED, damaged},
      {0, 10, false, KELM_DAMAGED_INPUT, KELM_TRAILER_DAMAGED, damaged},
      {1, 7, false, KELM_OK, KELM_TRAILER_ABSENT, nullptr},
      {1, 8, false, KELM_OK, KELM_TRAILER_ABSENT, nullptr},
      {1, 9, false, KELM_OK, KELM_TRAILER_ABSENT, nullptr},
      {1, 10, false, KELM_DAMAGED_INPUT, KELM_TRAILER_DAMAGED, damaged},
      {0, 0, true, KELM_OK, KELM_TRAILER_MATCHED, nullptr},
      {0, 8, true, KELM_OK, KELM_TRAILER_MATCHED, nullptr},
      {0, 9, true, KELM_DAMAGED_INPUT, KELM_TRAILER_DATA_BEFORE, between},
      {1, 0, true, KELM_OK, KELM_TRAILER_MATCHED, nullptr},
      {1, 7, true, KELM_OK, KELM_TRAILER_MATCHED, nullptr},
      {1, 9, true, KELM_OK, KELM_TRAILER_MATCHED, nullptr},
      {1, 10, true, KELM_DAMAGED_INPUT, KELM_TRAILER_DATA_BEFORE, between},
  };
  for (const Case& c : cases) {
    const Stream& stream = streams[c.stream];
    SCOPED_TRACE(std::string(stream.what) + ", " + std::to_string(c.extra) + " bytes after" +
                 (c.framed ? ", then the trailer" : ""));
    Bytes file = stream.plain.bytes;
    for (size_t i = 0; i < c.extra; i++) file.push_back(uint8_t(0x5A + 3 * i));
    if (c.framed) {
      uint8_t trailer[KELM_TRAILER_SIZE];
      kelm_trailer_write(trailer, stream.input.size(), kelm_checksum(0, stream.input.data(), stream.input.size()));
      file.insert(file.end(), trailer, trailer + sizeof trailer);
    }
    Expanded library = expand_framed(file);
    EXPECT_EQ(library.status, c.status);
    EXPECT_EQ(library.outcome, c.outcome);

    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("x.klm"), file));
    for (bool no_check : {false, true}) {
      SCOPED_TRACE(no_check ? "--no-check" : "checked");
      std::vector<std::string> args{"-dc", "x.klm"};
      if (no_check) args.insert(args.begin(), "--no-check");
      ProcessResult run = run_klm("klm", args, dir.path());
      const char* reason = !c.framed && !no_check ? NO_TRAILER : c.no_check_err;
      if (reason == nullptr) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == stream.input);
      } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("klm: x.klm: ") + reason + "\n");
      }
    }
  }
}

// A real stream of a large input whose trailer declares 5 bytes: read
// first, the declared length stops the expansion once it is passed, with
// the length mismatch, instead of writing the whole input first. The output
// file may not grow past a few kilobytes here: a run that wrote on would
// fail on the file size limit instead. A stream that ends short of its
// declared length, or restores to its length with another checksum, still
// fails its check.
TEST(KlmHostileTrailer, TheDeclaredLengthLimitsTheExpansion) {
  const Bytes text = make_text(3 << 20, 11);
  const Bytes framed = compress_with(text, true).bytes;
  auto with_trailer = [&](unsigned long long length, uint32_t checksum) {
    Bytes file = framed;
    kelm_trailer_write(file.data() + file.size() - KELM_TRAILER_SIZE, length, checksum);
    return file;
  };
  const uint32_t checksum = kelm_checksum(0, text.data(), text.size());
  struct Case {
    const char* what;
    Bytes file;
    const char* reason;
    size_t most_out;  // the most bytes -dc may write
  };
  const Case cases[] = {
      {"a declared length of 5", with_trailer(5, checksum), "damaged (length mismatch)", 5},
      {"one byte short", with_trailer(text.size() - 1, checksum), "damaged (length mismatch)", text.size() - 1},
      {"a stream that ends short", with_trailer(text.size() + 1000, checksum), "damaged (length mismatch)",
       text.size()},
      {"the length right, the checksum not", with_trailer(text.size(), checksum ^ 1), "damaged (checksum mismatch)",
       text.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("x.klm"), c.file));
    const std::string err = std::string("klm: x.klm: ") + c.reason + "\n";
    ProcessResult piped = run_klm("klm", {"-dc", "x.klm"}, dir.path());
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, err);
    EXPECT_LE(piped.out.size(), c.most_out);
    EXPECT_TRUE(Bytes(piped.out.begin(), piped.out.end()) == Bytes(text.begin(), text.begin() + piped.out.size()));
    ProcessResult tested = run_klm("klm", {"-t", "x.klm"}, dir.path());
    EXPECT_EQ(tested.status, 1);
    EXPECT_EQ(tested.err, err);
    if (c.most_out < 4096) {
      ProcessResult restored = run_klm("klm", {"-d", "x.klm"}, dir.path(), -1, 4096);
      ASSERT_TRUE(restored.exited) << "signal " << restored.signal;
      EXPECT_EQ(restored.status, 1);
      EXPECT_EQ(restored.err, err);
      EXPECT_FALSE(file_exists(dir.file("x")));
      EXPECT_TRUE(leftovers(dir.path()).empty());
    }
  }
}

}  // namespace
