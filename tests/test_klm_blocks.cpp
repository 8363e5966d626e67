// klm on files of several blocks: the bytes whatever the threads, the sizes
// around one block, a damaged member, a signal while threads code, the
// levels and block sizes of the command line, -T 0 under an affinity, the
// trailers' limit on files of several members, and the progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "include/kelm.h"
#include "programs/progress.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"

namespace {

const std::string KLM = program_path("klm");

ProcessResult klm(const std::vector<std::string>& operands, const std::string& cwd) {
  std::vector<std::string> args{"klm"};
  args.insert(args.end(), operands.begin(), operands.end());
  return run_process(KLM, args, cwd, 120);
}

ptrdiff_t memory_read(void* user, void* buffer, size_t capacity) {
  auto* at = static_cast<std::pair<const Bytes*, size_t>*>(user);
  size_t n = std::min(capacity, at->first->size() - at->second);
  memcpy(buffer, at->first->data() + at->second, n);
  at->second += n;
  return ptrdiff_t(n);
}

int memory_write(void* user, const void* data, size_t size) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return 0;
}

// What the library's blocks write for `input`, on two threads.
Bytes library_blocks(const Bytes& input, unsigned long long block_size) {
  kelm_blocks* blocks = kelm_blocks_create(2, block_size);
  EXPECT_NE(blocks, nullptr);
  std::pair<const Bytes*, size_t> source{&input, 0};
  Bytes out;
  EXPECT_EQ(kelm_blocks_compress(blocks, memory_read, &source, memory_write, &out), KELM_OK);
  kelm_blocks_free(blocks);
  return out;
}

// One framed stream of `input`, as klm wrote every file before blocks.
Bytes framed_stream(const Bytes& input) {
  kelm_run* run = kelm_run_create();
  EXPECT_NE(run, nullptr);
  kelm_run_set_trailer(run, 1);
  Bytes out(kelm_compress_bound(input.size()) + KELM_TRAILER_SIZE);
  size_t size = 0;
  EXPECT_EQ(kelm_run_compress_into(run, input.data(), input.size(), out.data(), out.size(), &size), KELM_OK);
  out.resize(size);
  kelm_run_free(run);
  return out;
}

bool announced(const Bytes& file) { return file.size() >= 3 && file[0] == 0xFF && file[1] == 0x00 && file[2] == 0xA5; }

const unsigned long long BLOCK = 64 << 10;

// The same bytes on one thread and on eight, from a file and from a pipe,
// and the library's for that block size; a file no larger than one block is
// one framed stream as before, and --block-size=0 and --no-check write one
// stream whatever the size. Each restores with -T 1 and -T 4.
TEST(KlmBlocks, TheBytesDependOnTheBlockSizeAlone) {
  const Bytes text = make_text(10 * BLOCK + 4321, 5);
  struct Case {
    const char* what;
    Bytes input;
    std::vector<std::string> options;
    bool several;  // members with announcements
  };
  const Case cases[] = {
      {"many blocks", text, {"--block-size=64K"}, true},
      {"exactly one block", Bytes(text.begin(), text.begin() + BLOCK), {"--block-size=64K"}, false},
      {"one block and one byte", Bytes(text.begin(), text.begin() + BLOCK + 1), {"--block-size=65536"}, true},
      {"empty", Bytes{}, {"--block-size=64K"}, false},
      {"one stream whatever the size", text, {"--block-size=0"}, false},
      {"the default block is larger", text, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("in"), c.input));
    const Bytes want = c.several ? library_blocks(c.input, BLOCK) : framed_stream(c.input);
    EXPECT_EQ(announced(want), c.several);
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string("-T ") + threads);
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"-T", threads, "-f", "in"});
      ProcessResult run = klm(args, dir.path());
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(read_file(dir.file("in.klm")) == want);

      std::string options;
      for (const std::string& option : c.options) options += " " + option;
      ProcessResult piped = run_process(
          "/bin/sh", {"sh", "-c", "cat in | \"$0\" -T " + std::string(threads) + options + " > piped.klm", KLM},
          dir.path());
      ASSERT_EQ(piped.status, 0) << piped.err;
      EXPECT_TRUE(read_file(dir.file("piped.klm")) == want);
    }
    for (const char* threads : {"1", "4"}) {
      ProcessResult back = klm({"-dc", "-T", threads, "in.klm"}, dir.path());
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_TRUE(Bytes(back.out.begin(), back.out.end()) == c.input) << "-T " << threads;
    }
  }
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("in"), text));
  ProcessResult plain = klm({"--no-check", "--block-size=64K", "in"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  Bytes stream = framed_stream(text);
  stream.resize(stream.size() - KELM_TRAILER_SIZE);
  EXPECT_TRUE(read_file(dir.file("in.klm")) == stream);
}

// Several files onto standard output, both ways: one file after the other,
// each whole, the same bytes on four threads as on one. Standard output is
// one stream, so files that would otherwise run side by side (the small
// ones here) must take their turn there too.
TEST(KlmBlocks, SeveralFilesOntoStandardOutputKeepTheirOrderOnAnyThreads) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::vector<std::string> names{"a", "b", "s1", "c", "s2", "s3"};
  Bytes inputs_joined, packed_joined;
  for (size_t i = 0; i < names.size(); i++) {
    bool small = names[i][0] == 's';
    Bytes input = make_text(small ? 3000 + 500 * i : 5 * BLOCK + 777 * i, uint32_t(40 + i));
    ASSERT_TRUE(write_file(dir.file(names[i]), input));
    Bytes packed = small ? framed_stream(input) : library_blocks(input, BLOCK);
    ASSERT_TRUE(write_file(dir.file(names[i] + ".klm"), packed));
    inputs_joined.insert(inputs_joined.end(), input.begin(), input.end());
    packed_joined.insert(packed_joined.end(), packed.begin(), packed.end());
  }
  for (bool compress : {true, false}) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(compress ? "-c" : "-dc") + " -T " + threads);
      std::vector<std::string> args{compress ? "-c" : "-dc", "--block-size=64K", "-T", threads};
      for (const std::string& name : names) args.push_back(compress ? name : name + ".klm");
      ProcessResult run = klm(args, dir.path());
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == (compress ? packed_joined : inputs_joined))
          << run.out.size() << " bytes";
    }
  }
}

// The offset of each data member of a file klm wrote in several blocks,
// found through the announcements.
std::vector<size_t> member_offsets(const Bytes& file) {
  std::vector<size_t> offsets;
  for (size_t at = 0; at + KELM_ANNOUNCEMENT_SIZE <= file.size();) {
    uint64_t size = 0;
    for (int i = 0; i < 6; i++) size |= uint64_t(file[at + 3 + size_t(i)]) << (8 * i);
    offsets.push_back(at + KELM_ANNOUNCEMENT_SIZE);
    at += KELM_ANNOUNCEMENT_SIZE + size;
  }
  return offsets;
}

// A byte changed in the middle member of three: -d, -t and -dc fail with
// status 1 and name the member and where it starts; nothing is left but the
// source, on one thread or four.
TEST(KlmBlocks, ADamagedMiddleMemberFailsTheFileAndNamesIt) {
  const Bytes text = make_text(3 * BLOCK - 100, 8);
  Bytes file = library_blocks(text, BLOCK);
  std::vector<size_t> offsets = member_offsets(file);
  ASSERT_EQ(offsets.size(), 3u);
  file[offsets[1] + 200] ^= 0x40;
  const std::string named = "damaged \\(member 2, at byte " + std::to_string(offsets[1]) + " of the input: [a-z][^)]*\\)";
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-T ") + threads);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("f.klm"), file));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d"}, std::vector<std::string>{"-t"}, std::vector<std::string>{"-dc"},
          std::vector<std::string>{"-d", "--rm"}}) {
      std::vector<std::string> operands = args;
      operands.insert(operands.end(), {"-T", threads, "f.klm"});
      ProcessResult run = klm(operands, dir.path());
      SCOPED_TRACE(args[0]);
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(std::regex_match(run.err, std::regex("klm: f\\.klm: " + named + "\n"))) << run.err;
      EXPECT_FALSE(file_exists(dir.file("f")));
      EXPECT_TRUE(read_file(dir.file("f.klm")) == file);
      EXPECT_TRUE(leftovers(dir.path()).empty());
    }
  }
}

// A signal while four threads code one large file, both ways: the output's
// temporary is gone, the source is there, and no output took its name.
TEST(KlmBlocks, ASignalInAMultiThreadedJobLeavesNoTemporary) {
  const Bytes text = make_text(24 << 20, 21);
  for (bool compress : {true, false}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(::testing::Message() << (compress ? "compress" : "restore") << ", signal " << sig);
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      ASSERT_TRUE(write_file(dir.file("big"), text));
      if (!compress) {
        ASSERT_EQ(klm({"--block-size=1M", "-T", "4", "--rm", "big"}, dir.path()).status, 0);
      }
      const std::string source = compress ? "big" : "big.klm";
      const Bytes before = read_file(dir.file(source));
      ChildSetup setup;
      setup.cwd = dir.path();
      Child child = start_process(KLM, {"klm", "--block-size=1M", "-T", "4", compress ? "-z" : "-d", source}, setup);
      // Under way: the temporary made and written into.
      bool writing = false;
      for (int waited_ms = 0; !writing && waited_ms < 60000; waited_ms++) {
        for (const std::string& name : leftovers(dir.path())) {
          struct stat info;
          if (stat(dir.file(name).c_str(), &info) == 0 && info.st_size > 0) writing = true;
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
      }
      EXPECT_TRUE(writing);
      kill(child.pid, sig);
      ProcessResult run = finish_process(child);
      EXPECT_FALSE(run.exited) << "finished before the signal: " << run.err;
      EXPECT_EQ(run.signal, sig);
      EXPECT_TRUE(leftovers(dir.path()).empty());
      EXPECT_TRUE(read_file(dir.file(source)) == before);
      EXPECT_FALSE(file_exists(dir.file(compress ? "big.klm" : "big")));
    }
  }
}

// A reader of standard output that stops early (`klmcat f.klm | head`)
// ends klm as it ends any filter: killed by SIGPIPE, without a message,
// whether one run or the blocks were writing.
TEST(KlmBlocks, AReaderThatLeavesStandardOutputEndsKlmBySigpipe) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Bytes text = make_text(3 << 20, 23);
  ASSERT_TRUE(write_file(dir.file("one"), text));
  ASSERT_TRUE(write_file(dir.file("many"), text));
  ASSERT_EQ(klm({"-k", "one"}, dir.path()).status, 0);
  ASSERT_EQ(klm({"-k", "--block-size=256K", "many"}, dir.path()).status, 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"klmcat of one member", {"klmcat", "one.klm"}},
      {"klm -dc of many members on threads", {"klm", "-dc", "-T", "4", "many.klm"}},
      {"klm -c of one stream", {"klm", "-c", "one"}},
      {"klm -c of many blocks on threads", {"klm", "-c", "-T", "4", "--block-size=256K", "many"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    ChildSetup setup;
    setup.cwd = dir.path();
    setup.stdout_fd = ends[1];
    ProcessResult run = run_process(KLM, c.args, setup, 120);
    close(ends[1]);
    EXPECT_FALSE(run.exited) << "status " << run.status << ": " << run.err;
    EXPECT_EQ(run.signal, SIGPIPE);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(leftovers(dir.path()).empty());
    // Started with SIGPIPE ignored, as its caller chose: the write error
    // is reported with status 1, as before.
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    setup.stdout_fd = ends[1];
    setup.ignored = {SIGPIPE};
    ProcessResult told = run_process(KLM, c.args, setup, 120);
    close(ends[1]);
    EXPECT_TRUE(told.exited) << "signal " << told.signal;
    EXPECT_EQ(told.status, 1);
    EXPECT_NE(told.err.find("Broken pipe"), std::string::npos) << told.err;
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// The levels are accepted and change nothing; a block size takes K, M and G
// up to the library's largest block, and anything else is a usage error.
TEST(KlmBlocks, LevelsAndBlockSizesParse) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Bytes text = make_text(5000, 3);
  ASSERT_TRUE(write_file(dir.file("t"), text));
  const Bytes want = framed_stream(text);
  for (const char* level : {"-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9", "--fast", "--best", "-9c"}) {
    SCOPED_TRACE(level);
    ProcessResult run = klm({level, "-c", "t"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == want);
  }
  const struct {
    const char* size;
    unsigned long long bytes;  // 0: refused
  } sizes[] = {{"1", 1},
               {"4k", 4 << 10},
               {"64K", 64 << 10},
               {"32M", 32 << 20},
               {"1G", 1 << 30},
               {"1073741824", 1 << 30},
               {"1073741825", 0},
               {"2G", 0},
               {"", 0},
               {"1x", 0},
               {"K", 0},
               {"-1", 0},
               {"1MB", 0}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.size);
    ProcessResult run = klm({std::string("--block-size=") + s.size, "-c", "t"}, dir.path());
    if (s.bytes != 0) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == library_blocks(text, s.bytes));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err.rfind(std::string("klm: invalid block size '") + s.size + "' (at most 1G)\n", 0), 0u)
          << run.err;
    }
  }
}

// -T 0 takes the cores this process may run on: under an affinity of three,
// a file of many blocks is coded on three threads.
TEST(KlmBlocks, ThreadsZeroFollowTheAffinity) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 4) GTEST_SKIP() << "fewer than four cores to choose from";
  cpu_set_t three;
  CPU_ZERO(&three);
  for (int cpu = 0, chosen = 0; cpu < CPU_SETSIZE && chosen < 3; cpu++)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &three);
      chosen++;
    }
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("t"), make_text(12 * BLOCK, 9)));
  // The child inherits the affinity of the thread that starts it.
  ASSERT_EQ(sched_setaffinity(0, sizeof three, &three), 0);
  ProcessResult zero = klm({"-v", "-T", "0", "--block-size=64K", "t"}, dir.path());
  ProcessResult back = klm({"-v", "-T0", "-t", "t.klm"}, dir.path());
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_NE(zero.err.find(", 12 members on 3 threads -> t.klm\n"), std::string::npos) << zero.err;
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err, "klm: t.klm: OK, 12 members on 3 threads\n");
}

// The limit of a regular file's expansion is the sum of the lengths its
// trailers declare: files joined one after the other restore whole, while a
// damaged stream still stops once the sum is passed, alone or after
// members that restored.
TEST(KlmBlocks, TheTrailersLimitFilesOfSeveralMembers) {
  const Bytes a = make_text(3 * BLOCK + 7, 1);
  const Bytes b = make_text(BLOCK / 2, 2);
  const Bytes big = make_text(2 << 20, 3);
  Bytes hostile = framed_stream(big);
  kelm_trailer_write(hostile.data() + hostile.size() - KELM_TRAILER_SIZE, 5, kelm_checksum(0, big.data(), big.size()));
  auto join = [](std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Bytes blocks_a = library_blocks(a, BLOCK);
  const Bytes blocks_b = library_blocks(b, BLOCK / 4);
  struct Case {
    const char* what;
    Bytes file;
    int status;
    Bytes restored;      // when it succeeds
    size_t most_out;     // when it fails
  };
  const Case cases[] = {
      {"two files of several blocks", join({blocks_a, blocks_b}), 0, join({a, b}), 0},
      {"several blocks, then one stream", join({blocks_a, framed_stream(b)}), 0, join({a, b}), 0},
      {"one member declaring 5 bytes", hostile, 1, {}, 5},
      {"several blocks, then a member declaring 5", join({blocks_a, hostile}), 1, {}, a.size() + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("x.klm"), c.file));
    for (const char* threads : {"1", "3"}) {
      ProcessResult run = klm({"-dc", "-T", threads, "x.klm"}, dir.path());
      EXPECT_EQ(run.status, c.status) << run.err;
      if (c.status == 0) {
        EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == c.restored);
      } else {
        EXPECT_EQ(run.err, "klm: x.klm: damaged (length mismatch)\n");
        EXPECT_LE(run.out.size(), c.most_out);
      }
    }
    ProcessResult restored = klm({"-d", "x.klm"}, dir.path());
    EXPECT_EQ(restored.status, c.status) << restored.err;
    EXPECT_EQ(file_exists(dir.file("x")), c.status == 0);
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// The display's line: the share and the time left only when the size is
// known; the ratio and the speed of the original bytes either way.
TEST(KlmBlocks, TheProgressLine) {
  const struct {
    uint64_t size;
    bool compress;
    uint64_t input;
    uint64_t output;
    double seconds;
    const char* line;
  } cases[] = {
      {100 << 20, true, 25 << 20, 5 << 20, 2.0, "f: 25% 25.0 MiB -> 5.0 MiB, ratio 5.00, 13.1 MB/s, 0:06 left"},
      {10 << 20, false, 1 << 20, 4 << 20, 1.0, "f: 10% 1.0 MiB -> 4.0 MiB, ratio 4.00, 4.2 MB/s, 0:09 left"},
      {0, true, 3000, 1000, 0.5, "f: 2.9 KiB -> 1000 B, ratio 3.00, 0.0 MB/s"},
      {1000, true, 0, 0, 0.0, "f: 0% 0 B -> 0 B"},
      {1000, true, 2000, 10, 1.0, "f: 2.0 KiB -> 10 B, ratio 200.00, 0.0 MB/s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_meter_text("f", c.size, c.compress, c.input, c.output, c.seconds), c.line);
}

// The display of a file that takes a while: redrawn on the timer (not for
// every few kilobytes), the line as above, cleared at the end.
TEST(KlmBlocks, TheProgressIsRedrawnOnATimerAndCleared) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("t"), make_text(6 << 20, 4)));
  ProcessResult run = klm({"--progress", "-T", "1", "--block-size=1M", "t"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string line = "\rt: [0-9]+% [0-9.]+ [KM]?i?B -> [0-9.]+ [KM]?i?B(, ratio [0-9.]+)?(, [0-9.]+ MB/s)?"
                           "(, [0-9]+:[0-9]{2} left)? *";
  EXPECT_TRUE(std::regex_match(run.err, std::regex("(" + line + ")+\r +\r"))) << run.err;
  size_t draws = 0;
  for (char c : run.err) draws += c == '\r';
  EXPECT_GE(draws, 3u);     // one line and the clearing, at least
  EXPECT_LE(draws, 400u);   // a quarter second each, not one per 32 KiB
}

}  // namespace
