// The trailer of a framed file and the callbacks that make and check it
// around an ordinary run: the compressed stream is left exactly as the run
// writes it, and the trailer only follows it. A framed expansion holds back
// the last KELM_TRAILER_SIZE bytes of its input until the input ends, as a
// pipe cannot tell which bytes are its last: only then is it known whether
// they are a trailer or the end of a plain stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/run_coding.h"
#include "include/kelm.h"

namespace kelm::inline internal {

// Between the caller's read and a compressing run: the length and checksum
// of every byte the run takes.
struct TrailerSource {
  kelm_read_fn read;
  void* user;
  uint64_t length;
  uint32_t checksum;
};
ptrdiff_t trailer_source_read(void* source, void* buffer, size_t capacity);

// Between an expanding run and the caller's write: the same of every byte
// restored.
struct CheckedOutput {
  kelm_write_fn write;
  void* user;
  uint64_t length;
  uint32_t checksum;
};
int checked_output_write(void* output, const void* data, size_t size);

// The 16 bytes of a trailer; trailer_get is false when they lack the magic.
void trailer_put(uint8_t* at, uint64_t length, uint32_t checksum);
bool trailer_get(const uint8_t* at, uint64_t* length, uint32_t* checksum);

// What a framed expansion finds once its stream has restored in full:
// `unread` bytes of the input the decoder never took before the trailer (or
// before the end, when `found` is false). The status, its message, and
// the kelm_trailer_outcome that tells which.
struct TrailerVerdict {
  int status;
  const char* message;
  int outcome;
};
TrailerVerdict trailer_verdict(bool found, const uint8_t* trailer, uint64_t unread, uint64_t length,
                               uint32_t checksum);

constexpr size_t HELD_BLOCK = size_t(1) << 16;
// The last bytes given to the run, kept before the next: the decoder loads
// up to 2 bytes past a stream's end, which a member's trailer or the next
// member may begin with, and a plain expansion, which holds nothing back,
// still has the input's last KELM_TRAILER_SIZE bytes at its end.
constexpr uint32_t HELD_KEPT = KELM_TRAILER_SIZE;

// Between the caller's read and an expanding run: every byte but the last
// KELM_TRAILER_SIZE passes on at once; those are given to the run after the
// input's end only when they are no trailer. After a member's stream, the
// bytes the run took past its end are given back (held_input_rewind).
struct HeldInput {
  kelm_read_fn read;
  void* user;
  uint64_t taken;      // bytes the caller's read has given
  uint32_t at, end;    // pending bytes: block[at, end); block[0, at) given, the last HELD_KEPT of them kept
  bool ended;          // the caller's read returned 0 or failed: it is not called again
  bool failed;         // it failed
  bool found;          // the input ended in a trailer, now in `trailer` (and still the block's last bytes)
  bool plain;          // a plain expansion's: nothing held back, the run has every byte at once
  uint8_t trailer[KELM_TRAILER_SIZE];
  uint8_t block[HELD_BLOCK + KELM_TRAILER_SIZE + HELD_KEPT];
};
void held_input_start(HeldInput* in, kelm_read_fn read, void* user, bool plain);
ptrdiff_t held_input_read(void* in, void* buffer, size_t capacity);
// Reads what the run left of the input, up to its end: the trailer is
// there. False when the caller's read failed.
bool held_input_finish(HeldInput* in);

// A joined file: one member after another, each a stream and its trailer,
// each restored on a model begun afresh and checked by its own trailer.
// The smallest member is the empty stream (2 bytes) and a trailer; fewer
// bytes after a trailer are no member.
constexpr uint32_t MEMBER_SMALLEST = 2 + KELM_TRAILER_SIZE;
// Where a member's trailer is looked for, in bytes from the first that may
// start it, `from`: the lower of the stream's exact end (at `end` from
// there) and the first byte the decoder did not load (at `loaded`, 0 to 2
// from there). The trailer is at the exact end, or (as a file of one
// member has always been taken) fewer than KELM_TRAILER_SIZE / 2 bytes
// after the decoder's last: a member of the empty stream with 7 bytes of
// its own before its trailer has one there. The bytes from `from` on that
// tell it, or all there are once the input has ended.
constexpr uint32_t MEMBER_FAR_END = 1024;
inline uint32_t member_look(uint64_t end, uint32_t loaded) {
  uint64_t last = loaded + KELM_TRAILER_SIZE / 2 - 1;
  if (end <= MEMBER_FAR_END && end > last) last = end;
  return uint32_t(last) + KELM_TRAILER_SIZE + MEMBER_SMALLEST;
}
// The offset of the trailer after which another member follows, or -1 when
// none does: this member is the last, and trailer_verdict tells of it as of
// a single file.
int32_t member_next_trailer(const uint8_t* bytes, size_t size, uint64_t end, uint32_t loaded);

// The framed codings of a run object whose trailer option is on: the
// stream, then the trailer once the stream is written in full; and the
// stream restored, then the trailer checked.
RunOutcome trailer_compress(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user);
// A failure's message, naming the member when it is one after the first
// and the failure is of the file's bytes (damage, a mismatch).
const char* member_message(kelm_run* k, int status, const char* message);
// With `plain`, the expansion of a run whose trailer option is off and
// whose joined option is on: a stream alone, or followed by anything that
// is not a trailer and another member, restores as the plain expansion
// restores it (the decoder has every byte as it comes, nothing is checked);
// a stream followed by its trailer and another member is the first member
// of a joined file, which is then expanded and checked as a framed one.
RunOutcome trailer_expand(kelm_run* k, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user,
                          uint64_t output_limit, bool plain);
// What is told of a member's end that is the file's last: the verdict on
// a file of one stream, `unread` the bytes after the decoder's last before
// the end or the trailer found there. Only a framed expansion checks the
// trailer of a file of one member.
bool member_last_told(const kelm_run* k, bool plain);
// The verdict on the last member's end, for both expansions: `taken` counts
// every byte read, the trailer found at the end among them. A member after
// the first must have its trailer.
TrailerVerdict member_last_verdict(const kelm_run* k, bool found, const uint8_t* trailer, uint64_t taken,
                                   uint64_t length, uint32_t checksum);

}  // namespace kelm
