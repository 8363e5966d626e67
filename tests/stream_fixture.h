// Shared by the tests of the streams, the coder and the console texts: a
// clean stream state per test, standard output caught while the code under
// test prints, fatal errors turned into a result, and in-memory and failing
// files. Scratch folders and runs of the built programs come from process.h.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "programs/console.h"
#include "stream/streams.h"
#include "tests/process.h"
#include "tests/support/harness.h"

namespace stream_fixture {

struct FatalExit {};
[[noreturn]] inline void throw_fatal() { throw FatalExit{}; }

}  // namespace stream_fixture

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
