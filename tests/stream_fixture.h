// Shared by the tests of the streams, the coder and the console: the tests'
// run with its streams started afresh for every test, callbacks over byte
// vectors that deliver in pieces and fail where a test says, a record of the
// progress reports, and a run failure caught as a result. Scratch folders and
// runs of the built programs come from process.h.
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
#include "stream/failure.h"
#include "stream/streams.h"
#include "tests/process.h"
#include "tests/support/harness.h"
#include "tests/support/test_run.h"

// A read callback over `bytes`: at most `chunk` bytes a call (0: as many as
// there is room for), and an error instead of the byte at `fail_at`. It
// counts the calls the stream should never make: after it said the input
// had ended or failed.
struct MemorySource {
  Bytes bytes;
  size_t chunk = 0;
  size_t fail_at = SIZE_MAX;
  size_t overstate = 0;  // claims this many bytes more than it delivered
  size_t at = 0;
  bool finished = false;  // returned 0 or an error
  int calls_after_finish = 0;

  static ptrdiff_t read(void* user, void* buffer, size_t capacity) {
    auto* source = static_cast<MemorySource*>(user);
    if (source->finished) {
      source->calls_after_finish++;
      return 0;
    }
    if (source->at >= source->fail_at) {
      source->finished = true;
      return -1;
    }
    size_t n = std::min({capacity, source->bytes.size() - source->at, source->fail_at - source->at});
    if (source->chunk != 0) n = std::min(n, source->chunk);
    if (n == 0) {
      source->finished = true;
      return 0;
    }
    memcpy(buffer, source->bytes.data() + source->at, n);
    source->at += n;
    return ptrdiff_t(n + source->overstate);
  }
};

// A write callback into `bytes` that refuses the write passing `fail_at`
// bytes in all, keeping what fits as a full disk does, and counts the calls
// made after it refused.
struct MemorySink {
  Bytes bytes;
  size_t fail_at = SIZE_MAX;
  size_t largest_write = 0;
  bool failed = false;
  int calls_after_failure = 0;

  static int write(void* user, const void* data, size_t size) {
    auto* sink = static_cast<MemorySink*>(user);
    if (sink->failed) {
      sink->calls_after_failure++;
      return 1;
    }
    sink->largest_write = std::max(sink->largest_write, size);
    const auto* from = static_cast<const uint8_t*>(data);
    size_t room = sink->fail_at - sink->bytes.size();
    sink->bytes.insert(sink->bytes.end(), from, from + std::min(size, room));
    if (size > room) {
      sink->failed = true;
      return 1;
    }
    return 0;
  }
};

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
