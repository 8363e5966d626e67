// The read and write callbacks the tests run the codec with: byte vectors
// that deliver in pieces and fail where a test says, and count the calls a
// run must never make. Nothing of the library's insides, only the shapes of
// the public header's callbacks, so the tests of the public calls stay its
// plain clients.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tools/samples.h"

// A read callback over `bytes`: at most `chunk` bytes a call (0: as many as
// there is room for), and an error instead of the byte at `fail_at`. It
// counts the calls the stream should never make: after it said the input
// had ended or failed. Two ways of breaking the callbacks' contract: every
// read may claim `overstate` bytes more than it delivered, and its call
// number `overclaim_call` (1 is the first) delivers as usual but claims
// `overclaim` bytes more than the capacity it was given (as many as a
// ptrdiff_t holds, at most) and ends the input.
struct MemorySource {
  Bytes bytes;
  size_t chunk = 0;
  size_t fail_at = SIZE_MAX;
  size_t overstate = 0;
  size_t overclaim_call = SIZE_MAX;
  size_t overclaim = 0;
  size_t at = 0;
  size_t calls = 0;
  bool finished = false;  // returned 0, an error or an overclaim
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
    if (++source->calls == source->overclaim_call) {
      memcpy(buffer, source->bytes.data() + source->at, n);
      source->finished = true;
      size_t most = size_t(PTRDIFF_MAX);
      return ptrdiff_t(source->overclaim > most - capacity ? most : capacity + source->overclaim);
    }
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
// bytes in all, keeping what fits as a full disk does, or refuses its call
// number `fail_call` (1 is the first) whole, answering 1 or, with
// `fail_with_size`, the size it was given, as a POSIX write answers; it
// counts the calls made after it refused.
struct MemorySink {
  Bytes bytes;
  size_t fail_at = SIZE_MAX;
  size_t fail_call = SIZE_MAX;
  bool fail_with_size = false;
  size_t calls = 0;
  size_t largest_write = 0;
  bool failed = false;
  int calls_after_failure = 0;

  static int write(void* user, const void* data, size_t size) {
    auto* sink = static_cast<MemorySink*>(user);
    if (sink->failed) {
      sink->calls_after_failure++;
      return 1;
    }
    if (++sink->calls == sink->fail_call) {
      sink->failed = true;
      return sink->fail_with_size ? int(size) : 1;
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
