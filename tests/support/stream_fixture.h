// Shared by the tests of the streams, the coder and the console: the tests'
// run with its streams started afresh for every test, the memory callbacks
// of memory_io.h, a record of the progress reports, and a run failure caught
// as a result. Scratch folders and runs of the built programs come from
// process.h.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "programs/console.h"
#include "programs/names.h"
#include "programs/progress.h"
#include "stream/failure.h"
#include "stream/streams.h"
#include "tests/support/harness.h"
#include "tests/support/memory_io.h"
#include "tests/support/process.h"
#include "tests/support/test_run.h"

using namespace kelm;

// The counts a run reported its progress with, in order.
struct ProgressLog {
  std::vector<uint64_t> counts;
  static void record(void* user, unsigned long long count) {
    static_cast<ProgressLog*>(user)->counts.push_back(count);
  }
};

// How a piece of stream code ended: nullopt when it returned.
template <typename Body>
std::optional<RunFailure> failure_of(Body body) {
  try {
    body();
  } catch (const RunFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

// A stdio file that delivers `good` bytes and then fails with an I/O error.
inline FILE* failing_file(const Bytes* good) {
  struct Cookie {
    const Bytes* bytes;
    size_t at;
  };
  cookie_io_functions_t functions{};
  functions.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
    auto* source = static_cast<Cookie*>(cookie);
    if (source->at >= source->bytes->size()) {
      errno = EIO;
      return -1;
    }
    size_t n = std::min(size, source->bytes->size() - source->at);
    memcpy(buffer, source->bytes->data() + source->at, n);
    source->at += n;
    return ssize_t(n);
  };
  functions.close = [](void* cookie) -> int {
    delete static_cast<Cookie*>(cookie);
    return 0;
  };
  return fopencookie(new Cookie{good, 0}, "rb", functions);
}

inline bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every test starts the tests' run afresh and leaves it holding no callback
// or user pointer of its own, whatever it did or however it failed.
class StreamsTest : public ::testing::Test {
 protected:
  StreamState* const s = &run->streams;

  void SetUp() override { forget(); }
  void TearDown() override { forget(); }

  // Either side may be null for a test that only reads or only writes.
  void start(MemorySource* source, MemorySink* sink) {
    streams_start(s, source != nullptr ? MemorySource::read : nullptr, source,
                  sink != nullptr ? MemorySink::write : nullptr, sink);
  }

  void forget() {
    s->progress = nullptr;
    s->progress_user = nullptr;
    streams_start(s, nullptr, nullptr, nullptr, nullptr);
  }
};
