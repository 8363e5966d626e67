// klm's outputs where others may write the folder or end the run: what is
// at the output's name (a FIFO, a device, a link), signals while threads
// create outputs, syncs before a source goes, names as long as a folder
// takes, the bits a compressed file may carry, and a finish that cannot
// rename.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/process.h"

namespace {

const Bytes& small_text() {
  static const Bytes text = make_text(3000, 7);
  return text;
}

size_t count_with_suffix(const std::string& folder, const std::string& suffix) {
  size_t count = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) count++;
  }
  closedir(dir);
  return count;
}

ProcessResult klm_in(const std::string& cwd, const std::vector<std::string>& operands, int time_limit_s = 60) {
  std::vector<std::string> args{"klm"};
  args.insert(args.end(), operands.begin(), operands.end());
  return run_process(program_path("klm"), args, cwd, time_limit_s);
}

mode_t lmode(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// What is at the output's name when the run starts, and what the run does
// with it. A FIFO has a reader that never blocks, so that whatever is
// written into it shows instead of hanging the run.
TEST(KlmHostileOutputs, AnythingAtTheOutputNameIsRefusedOrReplacedNeverWrittenInto) {
  enum There { FIFO, LINK_TO_FIFO, LINK_TO_DEVICE, LINK_TO_FILE, DANGLING_LINK };
  enum Outcome { REFUSED, REPLACED, WRITTEN_AS_IS };
  const struct {
    const char* what;
    There there;
    bool restoring;
    std::vector<std::string> options;
    Outcome outcome;
  } cases[] = {
      {"a FIFO, restoring", FIFO, true, {}, REFUSED},
      {"a FIFO, compressing", FIFO, false, {}, REFUSED},
      {"a link to a FIFO", LINK_TO_FIFO, true, {}, REFUSED},
      {"a link to a device", LINK_TO_DEVICE, true, {}, REFUSED},
      {"a link to a file", LINK_TO_FILE, true, {}, REFUSED},
      {"a link to nothing", DANGLING_LINK, true, {}, REFUSED},
      {"a FIFO, with -f", FIFO, true, {"-f"}, REPLACED},
      {"a link to a FIFO, with -f", LINK_TO_FIFO, true, {"-f"}, REPLACED},
      {"a link to a device, with -f", LINK_TO_DEVICE, false, {"-f"}, REPLACED},
      {"a link to a file, with -f", LINK_TO_FILE, true, {"-f"}, REPLACED},
      {"a link to nothing, with -f", DANGLING_LINK, true, {"-f"}, REPLACED},
      {"a FIFO named by -o", FIFO, true, {"-o", "s"}, WRITTEN_AS_IS},
      {"a link to a device named by -o", LINK_TO_DEVICE, true, {"-o", "s"}, WRITTEN_AS_IS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("s"), small_text()));
    ASSERT_EQ(klm_in(dir.path(), {"s"}).status, 0);
    const std::string source = c.restoring ? "s.klm" : "s";
    const std::string output = c.restoring ? "s" : "s.klm";
    const Bytes expected = read_file(dir.file(c.restoring ? "s" : "s.klm"));
    ASSERT_EQ(unlink(dir.file(output).c_str()), 0);
    const Bytes victim = make_text(100, 3);
    ASSERT_TRUE(write_file(dir.file("victim"), victim));
    const std::string name = dir.file(output);
    switch (c.there) {
      case FIFO: ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); break;
      case LINK_TO_FIFO:
        ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0666), 0);
        ASSERT_EQ(symlink("pipe", name.c_str()), 0);
        break;
      case LINK_TO_DEVICE: ASSERT_EQ(symlink("/dev/null", name.c_str()), 0); break;
      case LINK_TO_FILE: ASSERT_EQ(symlink("victim", name.c_str()), 0); break;
      case DANGLING_LINK: ASSERT_EQ(symlink("made", name.c_str()), 0); break;
    }
    const mode_t before = lmode(name);
    int reader = -1;
    if (c.there == FIFO || c.there == LINK_TO_FIFO) {
      reader = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    std::vector<std::string> operands = c.options;
    if (c.restoring) operands.insert(operands.begin(), "-d");
    operands.push_back(source);
    ProcessResult run = klm_in(dir.path(), operands, 20);
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    Bytes read_back;
    if (reader >= 0) {
      uint8_t buffer[65536];
      for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;)
        read_back.insert(read_back.end(), buffer, buffer + got);
      close(reader);
    }
    switch (c.outcome) {
      case REFUSED:
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "klm: " + output + ": already exists; not overwritten (use -f to replace it)\n");
        EXPECT_EQ(lmode(name), before);
        EXPECT_TRUE(read_back.empty());
        break;
      case REPLACED:
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(S_ISREG(lmode(name)));
        EXPECT_TRUE(read_file(name) == expected);
        EXPECT_TRUE(read_back.empty());
        break;
      case WRITTEN_AS_IS:
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lmode(name), before);
        if (reader >= 0) {
          EXPECT_TRUE(read_back == expected);
        }
        break;
    }
    EXPECT_TRUE(read_file(dir.file("victim")) == victim);
    EXPECT_FALSE(file_exists(dir.file("made")));
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// Many small files coded four or eight at once, ended by a signal while the
// workers go on creating outputs: no temporary stays, whichever thread was
// creating one, and with --rm every source is still there or complete.
TEST(KlmHostileOutputs, NoTemporarySurvivesASignalWhileThreadsCreateOutputs) {
  const int FILES = 3000;
  const struct {
    const char* what;
    int sig;
    std::vector<std::string> options;
  } cases[] = {
      {"SIGTERM, -T 4", SIGTERM, {"-T", "4", "-q"}},
      {"SIGINT, -T 4", SIGINT, {"-T", "4", "-q"}},
      {"SIGTERM, -T 8 --rm", SIGTERM, {"-T", "8", "-q", "--rm"}},
  };
  for (const auto& c : cases) {
    for (int trial = 0; trial < 3; trial++) {
      SCOPED_TRACE(::testing::Message() << c.what << ", trial " << trial);
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      std::vector<std::string> args{"klm"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      for (int i = 0; i < FILES; i++) {
        std::string name = "f" + std::to_string(i);
        std::string line = "file " + std::to_string(i) + " and a few words\n";
        ASSERT_TRUE(write_file(dir.file(name), Bytes(line.begin(), line.end())));
        args.push_back(name);
      }
      ChildSetup setup;
      setup.cwd = dir.path();
      Child child = start_process(program_path("klm"), args, setup);
      // Well under way: the first few hundred outputs done.
      for (int waited_ms = 0; count_with_suffix(dir.path(), ".klm") < 300 && waited_ms < 60000; waited_ms++) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
      }
      kill(child.pid, c.sig);
      ProcessResult run = finish_process(child);
      EXPECT_FALSE(run.exited) << "finished before the signal: " << run.err;
      EXPECT_EQ(run.signal, c.sig);
      std::vector<std::string> left = leftovers(dir.path());
      EXPECT_TRUE(left.empty()) << left.size() << " left, such as " << left.front();
      for (int i = 0; i < FILES; i++) {
        std::string name = "f" + std::to_string(i);
        if (!file_exists(dir.file(name))) {
          EXPECT_TRUE(file_exists(dir.file(name + ".klm"))) << name;
        }
      }
    }
  }
}

// A name as it stands, within a regular expression.
std::string literal(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Whether strace is here and may trace a child.
bool strace_works() {
  ProcessResult probe = run_process("/bin/sh", {"sh", "-c", "exec strace -qq -o /dev/null true"});
  return probe.exited && probe.status == 0;
}

// The system calls of a klm run that syncs, renames or removes, as strace
// shows them: one a line, with the files of the descriptors.
std::string traced(const TempDir& dir, const std::vector<std::string>& operands) {
  std::vector<std::string> args{"sh", "-c", "exec \"$@\"", "sh", "strace", "-f", "-qq", "-y", "-o", dir.file("trace"),
                                "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
                                program_path("klm")};
  args.insert(args.end(), operands.begin(), operands.end());
  ProcessResult run = run_process("/bin/sh", args, dir.path());
  EXPECT_TRUE(run.exited && run.status == 0) << run.err;
  Bytes trace = read_file(dir.file("trace"));
  unlink(dir.file("trace").c_str());
  return std::string(trace.begin(), trace.end());
}

// With --rm the output and then its folder are synced before the source is
// removed; --synchronous syncs every output so, and by default nothing is.
TEST(KlmHostileOutputs, OutputsAreSyncedBeforeTheSourceGoesOrWhenAsked) {
  const struct {
    const char* what;
    std::vector<std::string> options;
    bool synced;
    bool removed;
  } cases[] = {
      {"--rm", {"--rm"}, true, true},
      {"--rm, restoring", {"--rm", "-d"}, true, true},
      {"--synchronous", {"--synchronous"}, true, false},
      {"--synchronous, restoring", {"-d", "--synchronous"}, true, false},
      {"neither", {}, false, false},
  };
  if (!strace_works()) GTEST_SKIP() << "strace is not here or may not trace";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    bool restoring = std::find(c.options.begin(), c.options.end(), "-d") != c.options.end();
    ASSERT_TRUE(write_file(dir.file("a"), small_text()));
    ASSERT_TRUE(write_file(dir.file("b"), small_text()));
    if (restoring) {
      ASSERT_EQ(klm_in(dir.path(), {"--rm", "a", "b"}).status, 0);
    }
    std::vector<std::string> operands = c.options;
    for (const char* name : {"a", "b"}) operands.push_back(std::string(name) + (restoring ? ".klm" : ""));
    std::string trace = traced(dir, operands);
    for (const char* name : {"a", "b"}) {
      SCOPED_TRACE(name);
      const std::string source = std::string(name) + (restoring ? ".klm" : "");
      const std::string output = restoring ? std::string(name) : std::string(name) + ".klm";
      // The calls of this file: its temporary synced, renamed to its name,
      // the folder synced, the source removed.
      std::smatch file_sync, folder_sync, renamed, removed;
      const std::string folder = literal(dir.path());
      std::regex file_sync_call("fsync\\(\\d+<" + folder + "/\\." + literal(output) + "\\.[^/>]{6}>\\)\\s+= 0");
      std::regex rename_call("rename\\w*\\(.*\"" + literal(output) + "\"[^\"]*\\)\\s+= 0");
      std::regex folder_sync_call("fsync\\(\\d+<" + folder + ">\\)\\s+= 0");
      std::regex remove_call("unlink\\w*\\(.*\"" + literal(source) + "\"[^\"]*\\)\\s+= 0");
      bool has_rename = std::regex_search(trace, renamed, rename_call);
      ASSERT_TRUE(has_rename) << trace;
      size_t rename_at = size_t(renamed.position(0));
      bool has_file_sync = std::regex_search(trace, file_sync, file_sync_call);
      EXPECT_EQ(has_file_sync, c.synced) << trace;
      if (has_file_sync) {
        EXPECT_LT(size_t(file_sync.position(0)), rename_at) << trace;
      }
      std::string after = trace.substr(rename_at);
      bool has_folder_sync = std::regex_search(after, folder_sync, folder_sync_call);
      EXPECT_EQ(has_folder_sync, c.synced) << trace;
      bool has_remove = std::regex_search(after, removed, remove_call);
      EXPECT_EQ(has_remove, c.removed) << trace;
      if (has_remove && has_folder_sync) {
        EXPECT_LT(folder_sync.position(0), removed.position(0)) << trace;
      }
    }
  }
}

// Names as long as a folder takes (255 bytes here) compress and restore:
// the temporary name is cut to fit.
TEST(KlmHostileOutputs, NamesAsLongAsTheFolderTakesWork) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  long name_max = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  if (name_max < 255 || name_max > 4096) GTEST_SKIP() << "a folder whose names are not 255 bytes";
  for (size_t length : {size_t(244), size_t(250), size_t(name_max) - 4}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'a');
    ASSERT_TRUE(write_file(dir.file(name), small_text()));
    ProcessResult packed = klm_in(dir.path(), {"--rm", name});
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_TRUE(file_exists(dir.file(name + ".klm")));
    ProcessResult restored = klm_in(dir.path(), {"-d", "--rm", name + ".klm"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(read_file(dir.file(name)) == small_text());
    EXPECT_TRUE(leftovers(dir.path()).empty());
    unlink(dir.file(name).c_str());
  }
}

// A compressed file is no program: the setuid, setgid and sticky bits stay
// with the source. A restored file takes the .klm's bits as ever, those
// three where owner and group are kept (here as root).
TEST(KlmHostileOutputs, ACompressedFileNeverCarriesTheSetuidSetgidOrStickyBits) {
  for (mode_t mode : {mode_t(04755), mode_t(02755), mode_t(01755), mode_t(06711)}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("su"), small_text()));
    ASSERT_EQ(chmod(dir.file("su").c_str(), mode), 0);
    ProcessResult packed = klm_in(dir.path(), {"su"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(lmode(dir.file("su.klm")) & 07777, mode & 0777);
    EXPECT_EQ(lmode(dir.file("su")) & 07777, mode);
    if (geteuid() != 0) continue;
    ASSERT_EQ(chmod(dir.file("su.klm").c_str(), mode), 0);
    ASSERT_EQ(unlink(dir.file("su").c_str()), 0);
    ProcessResult restored = klm_in(dir.path(), {"-d", "su.klm"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(lmode(dir.file("su")) & 07777, mode);
  }
}

// A finish whose rename fails (a folder has taken the output's name, which
// -f lets it try to replace) reports it and leaves no temporary behind.
TEST(KlmHostileOutputs, AFinishThatCannotRenameLeavesNothingBehind) {
  for (bool restoring : {false, true}) {
    SCOPED_TRACE(restoring ? "restoring" : "compressing");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("s"), small_text()));
    if (restoring) {
      ASSERT_EQ(klm_in(dir.path(), {"--rm", "s"}).status, 0);
    }
    const std::string output = restoring ? "s" : "s.klm";
    ASSERT_EQ(mkdir(dir.file(output).c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir.file(output + "/inside"), small_text()));
    ProcessResult run = klm_in(dir.path(), {restoring ? "-df" : "-f", restoring ? "s.klm" : "s"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "klm: " + output + ": " + strerror(EISDIR) + "\n");
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_TRUE(S_ISDIR(lmode(dir.file(output))));
    EXPECT_TRUE(read_file(dir.file(output + "/inside")) == small_text());
    EXPECT_TRUE(file_exists(dir.file(restoring ? "s.klm" : "s")));
  }
}

}  // namespace
