// The push calls against the callback calls: any split of the input and any
// output room give the same bytes, status, message, counters and progress
// reports; damaged input fails where the callback call fails; the decoder's
// input need covers every byte it decodes; and the calls' errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <vector>

#include "include/kelm.h"
#include "model/coding.h"
#include "model/run.h"
#include "stream/failure.h"
#include "stream/streams.h"
#include "tests/support/memory_io.h"
#include "tests/support/test_run.h"

namespace {

enum Direction { COMPRESS, EXPAND };

// How a caller cuts its input or its output room into pieces.
enum Pieces { ONE_BYTE, RANDOM_SIZES, ALL_AT_ONCE };
const char* const PIECES_NAMES[] = {"1-byte", "random", "all at once"};

struct Outcome {
  int status = -1;
  Bytes output;
  std::string message;
  unsigned long long read = 0;
  unsigned long long written = 0;
  unsigned long long bits = 0;
  int checked = 0;
  std::vector<unsigned long long> progress;
};

void note_progress(void* user, unsigned long long input_bytes) {
  static_cast<std::vector<unsigned long long>*>(user)->push_back(input_bytes);
}

void finish_outcome(kelm_run* k, Outcome* o) {
  o->message = kelm_run_message(k);
  o->read = kelm_run_bytes_read(k);
  o->written = kelm_run_bytes_written(k);
  o->bits = kelm_run_bits_coded(k);
  o->checked = kelm_run_trailer_checked(k);
}

// The callback call, reading in 64 KiB pieces as a file does.
Outcome one_shot(kelm_run* k, Direction direction, const Bytes& input, bool framed,
                 unsigned long long limit = ULLONG_MAX) {
  Outcome o;
  kelm_run_set_trailer(k, framed);
  kelm_run_set_progress(k, note_progress, &o.progress);
  MemorySource source{input};
  MemorySink sink;
  o.status = direction == COMPRESS
                 ? kelm_run_compress(k, MemorySource::read, &source, MemorySink::write, &sink)
                 : kelm_run_expand_limited(k, MemorySource::read, &source, MemorySink::write, &sink, limit);
  o.output = sink.bytes;
  finish_outcome(k, &o);
  kelm_run_set_progress(k, nullptr, nullptr);
  return o;
}

size_t piece_size(Pieces pieces, std::mt19937& random, bool room) {
  switch (pieces) {
    case ONE_BYTE:
      return 1;
    case RANDOM_SIZES:
      // Room of 0 too: a call then holds what it codes.
      return room ? random() % 3000 : 1 + random() % (random() % 4 == 0 ? 70000 : 3000);
    case ALL_AT_ONCE:
      break;
  }
  return size_t(1) << 22;
}

// The push calls, fed and emptied in pieces; after a failure the run is
// asked until it gives out nothing more, as a caller keeping the bytes
// restored before damage would.
Outcome pushed(kelm_run* k, Direction direction, const Bytes& input, bool framed, Pieces in_pieces,
               Pieces out_pieces, uint32_t seed, bool flushes = false, unsigned long long limit = ULLONG_MAX) {
  Outcome o;
  std::mt19937 random(seed);
  kelm_run_set_trailer(k, framed);
  kelm_run_set_progress(k, note_progress, &o.progress);
  int begun = direction == COMPRESS ? kelm_run_compress_begin(k) : kelm_run_expand_begin(k, limit);
  EXPECT_EQ(begun, KELM_OK);
  kelm_in in{input.data(), 0, 0};
  size_t given = 0;
  Bytes block(piece_size(ALL_AT_ONCE, random, true));
  size_t most_calls = 64 * input.size() + 4 * size_t(1 << 20) + 1000;
  for (size_t calls = 0;; calls++) {
    if (calls > most_calls) {
      ADD_FAILURE() << "the push calls never ended";
      break;
    }
    if (in.pos == in.size && given < input.size()) {
      size_t piece = std::min(piece_size(in_pieces, random, false), input.size() - given);
      in = kelm_in{input.data() + given, piece, 0};
      given += piece;
    }
    bool last = given == input.size();
    kelm_end end = last ? KELM_FINISH : flushes && random() % 3 == 0 ? KELM_FLUSH : KELM_CONTINUE;
    size_t room = piece_size(out_pieces, random, true);
    kelm_out out{block.data(), room, 0};
    int status = kelm_run_push(k, &in, &out, end);
    o.output.insert(o.output.end(), block.begin(), block.begin() + ptrdiff_t(out.pos));
    if (status == KELM_NEED_INPUT) {
      EXPECT_EQ(in.pos, in.size) << "more input asked for with input left";
      if (last && in.pos == in.size) {
        ADD_FAILURE() << "more input asked for after the end";
        break;
      }
      continue;
    }
    if (status == KELM_NEED_OUTPUT) {
      EXPECT_EQ(out.pos, out.size) << "more room asked for with room left";
      continue;
    }
    o.status = status;
    if (status != KELM_OK) {
      // The rest of what was coded before the failure.
      for (;;) {
        size_t before = o.output.size();
        o.output.resize(before + 4096);
        kelm_out rest{o.output.data() + before, 4096, 0};
        EXPECT_EQ(kelm_run_push(k, &in, &rest, KELM_FINISH), status);
        o.output.resize(before + rest.pos);
        if (rest.pos == 0) break;
      }
    }
    break;
  }
  finish_outcome(k, &o);
  kelm_run_set_progress(k, nullptr, nullptr);
  return o;
}

// The bytes read by a plain expansion depend on how its input comes; the
// rest must agree.
void expect_same(const Outcome& push, const Outcome& reference, Direction direction, bool framed) {
  EXPECT_EQ(push.status, reference.status) << push.message;
  EXPECT_TRUE(push.output == reference.output) << "output of " << push.output.size() << " bytes, expected "
                                               << reference.output.size();
  EXPECT_EQ(push.message, reference.message);
  EXPECT_EQ(push.written, reference.written);
  EXPECT_EQ(push.bits, reference.bits);
  EXPECT_EQ(push.checked, reference.checked);
  EXPECT_EQ(push.progress, reference.progress);
  if (direction == COMPRESS || (framed && reference.status == KELM_OK)) {
    EXPECT_EQ(push.read, reference.read);
  }
}

struct Sample {
  std::string name;
  Bytes bytes;
};

std::vector<Sample> samples() {
  std::vector<Sample> list = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"text, 60 KB", make_text(60000, 3)},
      {"random, 20 KB", make_random(20000, 4)},
  };
  const std::string corpus = corpus_dir();
  if (!corpus.empty())
    for (const char* name : {"fields.c", "grammar.lsp", "sum", "xargs.1"}) list.push_back({name, read_file(corpus + "/" + name)});
  return list;
}

std::string corpus_note() { return corpus_dir().empty() ? " (no shared corpus: generated samples only)" : ""; }

class Push : public ::testing::Test {
 protected:
  void SetUp() override {
    k = kelm_run_create();
    ASSERT_NE(k, nullptr);
  }
  void TearDown() override { kelm_run_free(k); }
  kelm_run* k = nullptr;
};

// Every sample, both ways, plain and framed, by every split of the input
// and every output room, with flushes where the split is random.
TEST_F(Push, AnySplitAndRoomGiveTheBytesOfTheCallbackCalls) {
  if (!corpus_note().empty()) std::printf("%s\n", corpus_note().c_str());
  for (const Sample& sample : samples()) {
    for (bool framed : {false, true}) {
      Outcome packed = one_shot(k, COMPRESS, sample.bytes, framed);
      ASSERT_EQ(packed.status, KELM_OK);
      Outcome restored = one_shot(k, EXPAND, packed.output, framed);
      ASSERT_EQ(restored.status, KELM_OK);
      ASSERT_TRUE(restored.output == sample.bytes);
      for (Pieces in_pieces : {ONE_BYTE, RANDOM_SIZES, ALL_AT_ONCE}) {
        for (Pieces out_pieces : {ONE_BYTE, RANDOM_SIZES, ALL_AT_ONCE}) {
          SCOPED_TRACE(sample.name + (framed ? ", framed" : ", plain") + ", input " + PIECES_NAMES[in_pieces] +
                       ", output " + PIECES_NAMES[out_pieces]);
          uint32_t seed = uint32_t(in_pieces * 3 + out_pieces + 1);
          bool flushes = in_pieces == RANDOM_SIZES;
          expect_same(pushed(k, COMPRESS, sample.bytes, framed, in_pieces, out_pieces, seed, flushes), packed,
                      COMPRESS, framed);
          expect_same(pushed(k, EXPAND, packed.output, framed, in_pieces, out_pieces, seed), restored, EXPAND,
                      framed);
        }
      }
    }
  }
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes read_regression(const std::string& name) {
  return read_file(std::string(KELM_SOURCE_DIR) + "/fuzz/regressions/" + name);
}

std::vector<std::string> regression_names() {
  std::vector<std::string> names;
  DIR* dir = opendir((std::string(KELM_SOURCE_DIR) + "/fuzz/regressions").c_str());
  if (dir == nullptr) return names;
  for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Damaged plain streams: every cut of a short one, cuts, flips, replaced
// bytes and foreign tails of a longer one, foreign bytes as a stream, and
// the fuzz regressions.
std::vector<Sample> damaged_streams() {
  // "abracadabra", compressed.
  const Bytes abracadabra = {0x86, 0x72, 0x54, 0x96, 0xC1, 0x92, 0x4B, 0xF3, 0xD9};
  std::vector<Sample> list;
  for (size_t length = 1; length <= abracadabra.size(); length++)
    list.push_back({"abracadabra cut to " + std::to_string(length), Bytes(abracadabra.begin(), abracadabra.begin() + ptrdiff_t(length))});
  MemorySource source{make_text(30000, 25)};
  MemorySink sink;
  kelm_run* k = kelm_run_create();
  if (k == nullptr || kelm_run_compress(k, MemorySource::read, &source, MemorySink::write, &sink) != KELM_OK) {
    ADD_FAILURE() << "no stream to damage";
    kelm_run_free(k);
    return list;
  }
  kelm_run_free(k);
  const Bytes packed = sink.bytes;
  for (size_t cut : {size_t(1), size_t(2), packed.size() / 3, packed.size() / 2, packed.size() - 1})
    list.push_back({"text cut to " + std::to_string(cut), Bytes(packed.begin(), packed.begin() + ptrdiff_t(cut))});
  std::mt19937 random(77);
  for (int i = 0; i < 12; i++) {
    Bytes damaged = packed;
    size_t at = random() % damaged.size();
    if (i % 2 == 0)
      damaged[at] ^= uint8_t(1u << (random() % 8));
    else
      damaged[at] = uint8_t(random());
    list.push_back({(i % 2 == 0 ? "bit flipped at " : "byte replaced at ") + std::to_string(at), damaged});
  }
  list.push_back({"text with a foreign tail", concat(packed, make_random(100, 5))});
  list.push_back({"random bytes", make_random(3000, 6)});
  list.push_back({"zeros", Bytes(500, 0)});
  list.push_back({"ones", Bytes(500, 0xFF)});
  for (const std::string& name : regression_names()) list.push_back({"regression " + name, read_regression(name)});
  return list;
}

// What a callback call makes of each damaged stream, the push expander
// makes of it in 1-byte pieces: the same bytes up to the same failure.
TEST_F(Push, DamagedStreamsFailWhereTheCallbackCallFails) {
  for (const Sample& sample : damaged_streams()) {
    SCOPED_TRACE(sample.name);
    Outcome reference = one_shot(k, EXPAND, sample.bytes, false);
    expect_same(pushed(k, EXPAND, sample.bytes, false, ONE_BYTE, RANDOM_SIZES, 5), reference, EXPAND, false);
    expect_same(pushed(k, EXPAND, sample.bytes, false, ONE_BYTE, ONE_BYTE, 6), reference, EXPAND, false);
  }
}

// The framed cases: a flipped byte in the stream or in each field of the
// trailer, and the tails that are no trailer of this stream.
TEST_F(Push, DamagedFramedFilesFailWhereTheCallbackCallFails) {
  const Bytes original = make_text(20000, 9);
  const Bytes framed = one_shot(k, COMPRESS, original, true).output;
  const Bytes plain = one_shot(k, COMPRESS, original, false).output;
  const Bytes other = one_shot(k, COMPRESS, make_text(30, 1), true).output;
  ASSERT_GT(framed.size(), 100u);
  const size_t stream_size = framed.size() - KELM_TRAILER_SIZE;
  std::vector<Sample> cases;
  for (size_t at : {size_t(0), stream_size / 2, stream_size - 1, stream_size, stream_size + 7, stream_size + 9,
                    stream_size + 13, stream_size + 15}) {
    Bytes damaged = framed;
    damaged[at] ^= 1;
    cases.push_back({"byte " + std::to_string(at) + " flipped", damaged});
  }
  Bytes other_trailer(other.end() - KELM_TRAILER_SIZE, other.end());
  cases.push_back({"a plain stream", plain});
  cases.push_back({"a plain stream of nothing", one_shot(k, COMPRESS, {}, false).output});
  cases.push_back({"a plain stream with 16 foreign bytes", concat(plain, Bytes(16, 0xFF))});
  cases.push_back({"a byte after the trailer", concat(framed, {0})});
  cases.push_back({"the trailer of another file", concat(plain, other_trailer)});
  cases.push_back({"the same framed file twice", concat(framed, framed)});
  cases.push_back({"two framed files", concat(framed, other)});
  cases.push_back({"a cut trailer", Bytes(framed.begin(), framed.end() - 3)});
  cases.push_back({"fewer bytes than a trailer", Bytes(framed.begin(), framed.begin() + 10)});
  for (const Sample& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome reference = one_shot(k, EXPAND, c.bytes, true);
    Outcome push = pushed(k, EXPAND, c.bytes, true, ONE_BYTE, RANDOM_SIZES, 7);
    expect_same(push, reference, EXPAND, true);
    // Both take the whole input whenever the stream restores to its end.
    if (reference.message != std::string("Damaged input file")) {
      EXPECT_EQ(push.read, reference.read);
    }
  }
}

// The output limit stops where kelm_run_expand_limited stops, also when
// damage comes between the limit and the point where that call checks it.
TEST_F(Push, TheOutputLimitStopsWhereTheLimitedCallStops) {
  const Bytes original = make_text(200000, 12);
  const Bytes packed = one_shot(k, COMPRESS, original, false).output;
  const Bytes cut(packed.begin(), packed.begin() + ptrdiff_t(packed.size() / 2));
  const size_t restored_of_cut = one_shot(k, EXPAND, cut, false).output.size();
  ASSERT_GT(restored_of_cut, 70000u);
  const unsigned long long limits[] = {0, 1, 1000, 65535, 65536, 65537, 70000, restored_of_cut - 1,
                                       original.size() - 1, original.size(), ULLONG_MAX};
  for (const Bytes* input : {&packed, &cut}) {
    for (unsigned long long limit : limits) {
      SCOPED_TRACE(::testing::Message() << (input == &cut ? "cut" : "whole") << ", limit " << limit);
      Outcome reference = one_shot(k, EXPAND, *input, false, limit);
      expect_same(pushed(k, EXPAND, *input, false, RANDOM_SIZES, RANDOM_SIZES, 8, false, limit), reference, EXPAND,
                  false);
    }
  }
}

// ---- The decoder's input need ----

int discard_write(void*, const void*, size_t) { return 0; }

struct NeedProbe {
  uint64_t bytes = 0;          // decoded
  uint64_t over = 0;           // bytes that loaded more than their need
  uint32_t highest_need = 0;
  uint64_t most_loaded = 0;    // by one byte
};

// Decodes on the tests' run, noting before each byte its need and after it
// the bytes the coder loaded; a byte that fails is checked too.
NeedProbe probe_need(const Bytes& compressed) {
  NeedProbe probe;
  MemorySource source{compressed};
  StreamState* s = &run->streams;
  streams_start(s, MemorySource::read, &source, discard_write, nullptr);
  uint64_t need = CODING_START_NEED;
  uint64_t before = 0;
  auto check = [&] {
    uint64_t loaded = s->read_count - before;
    probe.most_loaded = std::max(probe.most_loaded, loaded);
    if (loaded > need) probe.over++;
  };
  try {
    coding_start(run);
    decoder_start(&run->coder, s);
    check();
    for (;;) {
      need = coding_decode_need(run);
      probe.highest_need = std::max(probe.highest_need, uint32_t(need));
      before = s->read_count;
      int byte = coding_decode_byte(run);
      check();
      if (byte < 0) break;
      probe.bytes++;
    }
  } catch (const RunFailure&) {
    check();
  }
  return probe;
}

TEST(PushNeed, NoByteLoadsMoreThanItsNeed) {
  std::vector<Sample> inputs = damaged_streams();
  const std::string corpus = corpus_dir();
  if (!corpus.empty()) {
    for (const char* name : {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c", "grammar.lsp", "kennedy.xls",
                             "lcet10.txt", "plrabn12.txt", "ptt5", "sum", "xargs.1"}) {
      MemorySource source{read_file(corpus + "/" + name)};
      MemorySink sink;
      ASSERT_EQ(kelm_compress_stream(MemorySource::read, &source, MemorySink::write, &sink), KELM_OK);
      inputs.push_back({name, sink.bytes});
    }
  } else {
    std::printf("%s\n", corpus_note().c_str());
  }
  for (const Sample& input : inputs) {
    SCOPED_TRACE(input.name);
    NeedProbe probe = probe_need(input.bytes);
    EXPECT_EQ(probe.over, 0u) << "of " << probe.bytes << " bytes; most loaded by one " << probe.most_loaded;
    EXPECT_LE(probe.highest_need, CODING_MOST_NEED);
    std::printf("%s: %llu bytes decoded, highest need %u, most loaded by one byte %llu\n", input.name.c_str(),
                (unsigned long long)probe.bytes, probe.highest_need, (unsigned long long)probe.most_loaded);
  }
}

// A stream longer than the expander's hold, given all at once and in
// large pieces: the hold fills, drains into the decoder and refills many
// times; damaged near its end, it fails where the callback call fails.
TEST_F(Push, StreamsLongerThanTheHoldRefillIt) {
  const Bytes original = make_random(600000, 13);
  const Bytes packed = one_shot(k, COMPRESS, original, false).output;
  ASSERT_GT(packed.size(), 2 * CODING_MOST_NEED + 2 * STREAM_BUFFER);
  Bytes damaged = packed;
  damaged[packed.size() - 1000] ^= 0x10;
  for (const Bytes* input : {&packed, static_cast<const Bytes*>(&damaged)}) {
    SCOPED_TRACE(input == &packed ? "whole" : "damaged");
    Outcome reference = one_shot(k, EXPAND, *input, false);
    expect_same(pushed(k, EXPAND, *input, false, ALL_AT_ONCE, ALL_AT_ONCE, 9), reference, EXPAND, false);
    expect_same(pushed(k, EXPAND, *input, false, RANDOM_SIZES, ALL_AT_ONCE, 10), reference, EXPAND, false);
  }
  EXPECT_EQ(one_shot(k, EXPAND, packed, false).output, original);
}

// ---- Errors ----

TEST_F(Push, BadArgumentsTouchNothing) {
  uint8_t src[4] = {1, 2, 3, 4};
  uint8_t dst[4] = {};
  kelm_in in{src, 4, 0};
  kelm_out out{dst, 4, 0};
  EXPECT_EQ(kelm_run_compress_begin(nullptr), KELM_BAD_ARGUMENT);
  EXPECT_EQ(kelm_run_expand_begin(nullptr, ULLONG_MAX), KELM_BAD_ARGUMENT);
  EXPECT_EQ(kelm_run_push(nullptr, &in, &out, KELM_CONTINUE), KELM_BAD_ARGUMENT);
  EXPECT_EQ(kelm_run_push(k, &in, &out, KELM_CONTINUE), KELM_BAD_ARGUMENT) << "no coding begun";
  ASSERT_EQ(kelm_run_compress_begin(k), KELM_OK);
  struct Case {
    const char* what;
    kelm_in in;
    kelm_out out;
    int end;
    bool null_in, null_out;
  };
  const Case cases[] = {
      {"null in", in, out, KELM_CONTINUE, true, false},
      {"null out", in, out, KELM_CONTINUE, false, true},
      {"input position past its size", {src, 4, 5}, out, KELM_CONTINUE, false, false},
      {"output position past its size", in, {dst, 4, 5}, KELM_CONTINUE, false, false},
      {"null input block with bytes", {nullptr, 4, 0}, out, KELM_CONTINUE, false, false},
      {"null output block with room", in, {nullptr, 4, 0}, KELM_CONTINUE, false, false},
      {"unknown end flag", in, out, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelm_in case_in = c.in;
    kelm_out case_out = c.out;
    EXPECT_EQ(kelm_run_push(k, c.null_in ? nullptr : &case_in, c.null_out ? nullptr : &case_out, kelm_end(c.end)),
              KELM_BAD_ARGUMENT);
    EXPECT_EQ(case_in.pos, c.in.pos);
    EXPECT_EQ(case_out.pos, c.out.pos);
  }
  EXPECT_EQ(kelm_run_bytes_read(k), 0u);
  // Still the same coding, untouched: it codes the 4 bytes as the callback call does.
  Bytes output(64);
  kelm_out room{output.data(), output.size(), 0};
  EXPECT_EQ(kelm_run_push(k, &in, &room, KELM_FINISH), KELM_OK);
  output.resize(room.pos);
  EXPECT_EQ(output, one_shot(k, COMPRESS, Bytes(src, src + 4), false).output);
}

TEST_F(Push, FailuresAndTheEndHoldUntilTheNextBegin) {
  // Input after the end was given and taken is refused, the coding goes on.
  ASSERT_EQ(kelm_run_compress_begin(k), KELM_OK);
  uint8_t byte = 'q';
  kelm_in nothing{nullptr, 0, 0};
  kelm_out none{nullptr, 0, 0};
  EXPECT_EQ(kelm_run_push(k, &nothing, &none, KELM_FINISH), KELM_NEED_OUTPUT);
  kelm_in more{&byte, 1, 0};
  EXPECT_EQ(kelm_run_push(k, &more, &none, KELM_FINISH), KELM_BAD_ARGUMENT);
  EXPECT_EQ(more.pos, 0u);
  uint8_t block[16];
  kelm_out out{block, sizeof block, 0};
  EXPECT_EQ(kelm_run_push(k, &nothing, &out, KELM_FINISH), KELM_OK);
  EXPECT_EQ(Bytes(block, block + out.pos), one_shot(k, COMPRESS, {}, false).output);

  // After the end: nothing taken, nothing written, KELM_OK again.
  ASSERT_EQ(kelm_run_compress_begin(k), KELM_OK);
  out.pos = 0;
  EXPECT_EQ(kelm_run_push(k, &more, &out, KELM_FINISH), KELM_OK);
  size_t written = out.pos;
  kelm_in again{&byte, 1, 0};
  EXPECT_EQ(kelm_run_push(k, &again, &out, KELM_CONTINUE), KELM_OK);
  EXPECT_EQ(again.pos, 0u);
  EXPECT_EQ(out.pos, written);

  // A damaged stream: the failure every time, until a begin starts afresh.
  // "abracadabra", compressed and cut to 3 bytes: "abp", then damage.
  const Bytes damaged = {0x86, 0x72, 0x54};
  ASSERT_EQ(one_shot(k, EXPAND, damaged, false).status, KELM_DAMAGED_INPUT);
  ASSERT_EQ(kelm_run_expand_begin(k, ULLONG_MAX), KELM_OK);
  kelm_in in{damaged.data(), damaged.size(), 0};
  Bytes restored(100);
  kelm_out rout{restored.data(), restored.size(), 0};
  ASSERT_EQ(kelm_run_push(k, &in, &rout, KELM_FINISH), KELM_DAMAGED_INPUT);
  EXPECT_EQ(Bytes(restored.begin(), restored.begin() + ptrdiff_t(rout.pos)), Bytes({'a', 'b', 'p'}));
  EXPECT_STREQ(kelm_run_message(k), "Damaged input file");
  for (int i = 0; i < 3; i++) EXPECT_EQ(kelm_run_push(k, &in, &rout, KELM_FINISH), KELM_DAMAGED_INPUT);

  // A begin forgets a coding half done; a callback call forgets it too.
  const Bytes text = make_text(5000, 2);
  ASSERT_EQ(kelm_run_compress_begin(k), KELM_OK);
  kelm_in half{text.data(), text.size() / 2, 0};
  Bytes scratch(100000);
  kelm_out sout{scratch.data(), scratch.size(), 0};
  EXPECT_EQ(kelm_run_push(k, &half, &sout, KELM_CONTINUE), KELM_NEED_INPUT);
  EXPECT_EQ(pushed(k, COMPRESS, text, false, RANDOM_SIZES, RANDOM_SIZES, 3).output,
            one_shot(k, COMPRESS, text, false).output);
  ASSERT_EQ(kelm_run_compress_begin(k), KELM_OK);
  one_shot(k, EXPAND, damaged, false);
  half.pos = 0;
  EXPECT_EQ(kelm_run_push(k, &half, &sout, KELM_CONTINUE), KELM_BAD_ARGUMENT);
}

// From inside the run's own progress report, every call on the run is
// refused and the push coding goes on to the callback call's bytes.
struct Reentry {
  kelm_run* k;
  std::vector<int> statuses;
};

void reenter(void* user, unsigned long long) {
  auto* r = static_cast<Reentry*>(user);
  uint8_t byte = 0;
  kelm_in in{&byte, 1, 0};
  kelm_out out{&byte, 1, 0};
  r->statuses.push_back(kelm_run_push(r->k, &in, &out, KELM_FINISH));
  r->statuses.push_back(kelm_run_compress_begin(r->k));
  r->statuses.push_back(kelm_run_expand_begin(r->k, 0));
}

TEST_F(Push, CallsFromTheRunsOwnCallbacksAreRefused) {
  const Bytes text = make_text(70000, 4);
  const Bytes expected = one_shot(k, COMPRESS, text, false).output;
  Reentry r{k, {}};
  kelm_run_set_progress(k, reenter, &r);
  ASSERT_EQ(kelm_run_compress_begin(k), KELM_OK);
  kelm_in in{text.data(), text.size(), 0};
  Bytes output(expected.size() + 100);
  kelm_out out{output.data(), output.size(), 0};
  EXPECT_EQ(kelm_run_push(k, &in, &out, KELM_FINISH), KELM_OK);
  output.resize(out.pos);
  EXPECT_EQ(output, expected);
  ASSERT_EQ(r.statuses.size(), 9u) << "reports at 1, 32769 and 65537 bytes";
  for (int status : r.statuses) EXPECT_EQ(status, KELM_RUN_IN_USE);
  kelm_run_set_progress(k, nullptr, nullptr);
}

TEST(PushStatus, NewStatusesHaveTheirMessages) {
  EXPECT_STREQ(kelm_status_message(KELM_NEED_INPUT), "more input needed");
  EXPECT_STREQ(kelm_status_message(KELM_NEED_OUTPUT), "more output room needed");
  EXPECT_EQ(KELM_NEED_INPUT, 12);
  EXPECT_EQ(KELM_NEED_OUTPUT, 13);
}

}  // namespace
