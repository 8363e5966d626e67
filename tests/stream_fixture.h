// Shared by the tests of the streams, the coder and the console texts: a
// clean stream state per test, standard output caught while the code under
// test prints, fatal errors turned into a result, in-memory and failing
// files, scratch folders, and runs of the built programs as processes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "programs/console.h"
#include "stream/streams.h"
#include "tests/support/harness.h"

extern char** environ;

namespace stream_fixture {

struct FatalExit {};
[[noreturn]] inline void throw_fatal() { throw FatalExit{}; }

inline std::string slurp(FILE* file) {
  std::string text;
  rewind(file);
  for (int c = fgetc(file); c != EOF; c = fgetc(file)) text.push_back(char(c));
  return text;
}

}  // namespace stream_fixture

// Points standard output at a scratch file until finish(); whatever GoogleTest
// would print meanwhile is caught too, so check results only after finishing.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    saved_ = dup(fileno(stdout));
    temp_ = tmpfile();
    if (temp_ != nullptr) dup2(fileno(temp_), fileno(stdout));
  }
  ~StdoutCapture() { finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string finish() {
    if (saved_ < 0) return text_;
    fflush(stdout);
    dup2(saved_, fileno(stdout));
    close(saved_);
    saved_ = -1;
    if (temp_ != nullptr) {
      text_ = stream_fixture::slurp(temp_);
      fclose(temp_);
      temp_ = nullptr;
    }
    return text_;
  }

 private:
  int saved_ = -1;
  FILE* temp_ = nullptr;
  std::string text_;
};

// What a piece of stream code printed, and whether it ended through fatal_error.
struct Outcome {
  bool fatal = false;
  std::string out;
};

template <typename Body>
Outcome run_trapped(Body body) {
  Outcome outcome;
  StdoutCapture capture;
  fatal_set_handler(stream_fixture::throw_fatal);
  try {
    body();
  } catch (const stream_fixture::FatalExit&) {
    outcome.fatal = true;
  }
  fatal_set_handler(nullptr);
  outcome.out = capture.finish();
  return outcome;
}

inline bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A fresh folder, removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelm-streams-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A read-only stream over the bytes (which must outlive it). An empty one is
// a scratch file, since fmemopen refuses a zero-length buffer on some systems.
inline FILE* memory_source(const Bytes& bytes) {
  if (bytes.empty()) return tmpfile();
  return fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
}

// A stream that delivers `good` bytes and then fails with an I/O error.
inline FILE* failing_source(const Bytes* good) {
  struct Source {
    const Bytes* bytes;
    size_t at;
  };
  cookie_io_functions_t functions{};
  functions.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
    auto* source = static_cast<Source*>(cookie);
    if (source->at >= source->bytes->size()) {
      errno = EIO;
      return -1;
    }
    size_t n = std::min(size, source->bytes->size() - source->at);
    for (size_t i = 0; i < n; i++) buffer[i] = char((*source->bytes)[source->at + i]);
    source->at += n;
    return ssize_t(n);
  };
  functions.close = [](void* cookie) -> int {
    delete static_cast<Source*>(cookie);
    return 0;
  };
  return fopencookie(new Source{good, 0}, "rb", functions);
}

// A write stream into memory; bytes() is valid once the module has closed it.
class MemorySink {
 public:
  MemorySink() : file_(open_memstream(&data_, &size_)) {}
  // A test that stopped early may have left the stream with the module; it
  // must be closed before its buffer goes.
  ~MemorySink() {
    if (streams.byte_file == file_) {
      fclose(file_);
      streams.byte_file = nullptr;
    }
    if (streams.bit_file == file_) {
      fclose(file_);
      streams.bit_file = nullptr;
    }
    free(data_);
  }
  MemorySink(const MemorySink&) = delete;
  MemorySink& operator=(const MemorySink&) = delete;

  FILE* file() const { return file_; }
  Bytes bytes() const { return data_ == nullptr ? Bytes{} : Bytes(data_, data_ + size_); }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// Every test starts from the state of a fresh process and leaves no stream
// open, whatever it did or however it failed.
class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { streams_reset(); }
  void TearDown() override { drop_streams(); }

  static void drop_streams() {
    if (streams.byte_file != nullptr) fclose(streams.byte_file);
    if (streams.bit_file != nullptr) fclose(streams.bit_file);
    streams_reset();
  }
};

// A run of one of the built programs: exit status and both console streams.
struct ProgramRun {
  bool exited = false;
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program `name` from the build with the argument vector `args`
// (args[0] is what it sees as its own name) and standard input /dev/null.
inline ProgramRun run_program(const char* name, const std::vector<std::string>& args) {
  ProgramRun run;
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) fclose(out);
    if (err != nullptr) fclose(err);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::string path = std::string(KELM_BIN_DIR) + "/" + name;
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wait_status = 0;
    if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
      run.exited = true;
      run.status = WEXITSTATUS(wait_status);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = stream_fixture::slurp(out);
  run.err = stream_fixture::slurp(err);
  fclose(out);
  fclose(err);
  return run;
}
