// A caller's callback that throws a C++ exception into a run: the run fails
// with the status of the callback's kind and is free again for the next
// call, where an exception that unwound through it left it in use for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kelm.h"
#include "tests/support/memory_io.h"
#include "tools/samples.h"

namespace {

enum Direction { COMPRESS, EXPAND };
enum Thrower { READ, WRITE, PROGRESS };
constexpr size_t LAST = SIZE_MAX;  // the callback's last call in a run that does not throw

// The memory callbacks, with the call number `throw_at` of one of them
// throwing (1 is the first; LAST its last call in a clean run).
struct Throwing {
  MemorySource source;
  MemorySink sink;
  Thrower thrower = READ;
  size_t throw_at = 0;  // 0: none
  size_t reads = 0;
  size_t writes = 0;

  static ptrdiff_t read(void* user, void* buffer, size_t capacity) {
    auto* t = static_cast<Throwing*>(user);
    if (++t->reads == t->throw_at && t->thrower == READ) throw std::runtime_error("read");
    return MemorySource::read(&t->source, buffer, capacity);
  }
  static int write(void* user, const void* data, size_t size) {
    auto* t = static_cast<Throwing*>(user);
    if (++t->writes == t->throw_at && t->thrower == WRITE) throw std::runtime_error("write");
    return MemorySink::write(&t->sink, data, size);
  }
  static void progress(void* user, unsigned long long) {
    auto* t = static_cast<Throwing*>(user);
    if (t->thrower == PROGRESS && t->throw_at != 0) throw std::runtime_error("progress");
  }
};

int code(kelm_run* run, Direction direction, Throwing* t) {
  return direction == COMPRESS ? kelm_run_compress(run, Throwing::read, t, Throwing::write, t)
                               : kelm_run_expand(run, Throwing::read, t, Throwing::write, t);
}

struct Case {
  const char* name;
  Direction direction;
  bool framed;
  Thrower thrower;
  size_t throw_at;
  int status;
  const char* message;
};

TEST(ApiCallbacks, AThrowingCallbackFailsTheRunAndLeavesItFree) {
  const Bytes plain = make_text(100000, 7);
  Bytes packed[2];  // plain, framed
  for (int framed = 0; framed < 2; framed++) {
    kelm_run* run = kelm_run_create();
    ASSERT_NE(run, nullptr);
    kelm_run_set_trailer(run, framed);
    MemorySource source{plain};
    MemorySink sink;
    ASSERT_EQ(kelm_run_compress(run, MemorySource::read, &source, MemorySink::write, &sink), KELM_OK);
    packed[framed] = sink.bytes;
    kelm_run_free(run);
  }
  const char* read_threw = "The read callback threw an exception";
  const char* write_threw = "The write callback threw an exception";
  const char* progress_threw = "The progress callback threw an exception";
  // The last read of a framed expansion and the last write of a framed
  // compression come after the stream: the trailer's.
  const Case cases[] = {
      {"compressing, the first read", COMPRESS, false, READ, 1, KELM_READ_FAILED, read_threw},
      {"compressing, the last read", COMPRESS, true, READ, LAST, KELM_READ_FAILED, read_threw},
      {"compressing, the first write", COMPRESS, false, WRITE, 1, KELM_WRITE_FAILED, write_threw},
      {"compressing framed, the trailer's write", COMPRESS, true, WRITE, LAST, KELM_WRITE_FAILED, write_threw},
      {"compressing, the progress report", COMPRESS, false, PROGRESS, 1, KELM_CANCELLED, progress_threw},
      {"expanding, the first read", EXPAND, false, READ, 1, KELM_READ_FAILED, read_threw},
      {"expanding framed, the last read", EXPAND, true, READ, LAST, KELM_READ_FAILED, read_threw},
      {"expanding, the last write", EXPAND, false, WRITE, LAST, KELM_WRITE_FAILED, write_threw},
      {"expanding framed, the progress report", EXPAND, true, PROGRESS, 1, KELM_CANCELLED, progress_threw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelm_run* run = kelm_run_create();
    ASSERT_NE(run, nullptr);
    kelm_run_set_trailer(run, c.framed);
    const Bytes& input = c.direction == COMPRESS ? plain : packed[c.framed];
    const Bytes& output = c.direction == COMPRESS ? packed[c.framed] : plain;
    Throwing clean;
    clean.source.bytes = input;
    ASSERT_EQ(code(run, c.direction, &clean), KELM_OK);
    ASSERT_EQ(clean.sink.bytes, output);
    Throwing throwing;
    throwing.source.bytes = input;
    throwing.thrower = c.thrower;
    throwing.throw_at = c.throw_at != LAST ? c.throw_at : c.thrower == READ ? clean.reads : clean.writes;
    kelm_run_set_progress(run, Throwing::progress, &throwing);
    int status = -1;
    try {
      status = code(run, c.direction, &throwing);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the " << e.what() << " callback's exception left the library";
    }
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(kelm_run_message(run), c.message);
    // What was coded before the failure is a prefix of the whole output.
    ASSERT_LE(throwing.sink.bytes.size(), output.size());
    EXPECT_TRUE(std::equal(throwing.sink.bytes.begin(), throwing.sink.bytes.end(), output.begin()));
    // The run is free: the same run codes the input again in full.
    kelm_run_set_progress(run, nullptr, nullptr);
    Throwing again;
    again.source.bytes = input;
    EXPECT_EQ(code(run, c.direction, &again), KELM_OK);
    EXPECT_EQ(again.sink.bytes, output);
    kelm_run_free(run);
  }
}

// A push coding calls only the progress report of the caller's.
TEST(ApiCallbacks, AThrowingProgressReportFailsAPushCodingAndLeavesTheRunFree) {
  const Bytes plain = make_text(100000, 8);
  kelm_run* run = kelm_run_create();
  ASSERT_NE(run, nullptr);
  Throwing throwing;
  throwing.thrower = PROGRESS;
  throwing.throw_at = 1;
  kelm_run_set_progress(run, Throwing::progress, &throwing);
  ASSERT_EQ(kelm_run_compress_begin(run), KELM_OK);
  Bytes out(kelm_compress_bound(plain.size()));
  kelm_in in{plain.data(), plain.size(), 0};
  kelm_out to{out.data(), out.size(), 0};
  int status = -1;
  try {
    status = kelm_run_push(run, &in, &to, KELM_FINISH);
  } catch (const std::exception&) {
    ADD_FAILURE() << "the progress report's exception left the library";
  }
  EXPECT_EQ(status, KELM_CANCELLED);
  EXPECT_STREQ(kelm_run_message(run), "The progress callback threw an exception");
  kelm_run_set_progress(run, nullptr, nullptr);
  EXPECT_EQ(kelm_run_compress_begin(run), KELM_OK);
  in.pos = 0;
  to.pos = 0;
  EXPECT_EQ(kelm_run_push(run, &in, &to, KELM_FINISH), KELM_OK);
  kelm_run_free(run);
}

}  // namespace
