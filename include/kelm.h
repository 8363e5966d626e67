/* Kelm: lossless compression with an adaptive variable-order context model
   and a 16-bit arithmetic coder.

   Every call is reentrant: a run keeps all of its state in its own object, so
   any number of runs may go on at once, on different threads or one inside a
   callback of another. The library
   never prints, never ends the process and keeps nothing between calls; a
   failure comes back as one of the statuses below.

   The compressed format has no header and no checksum. A damaged file is
   recognised when the decoder would have to read far past its end or meets a
   choice the compressor can never make; other damage restores to different
   bytes without an error. A framed file (below) adds a checksum after the
   stream, for callers that want damage found. */
#ifndef KELM_H
#define KELM_H

#include <stddef.h>
#include <stdint.h>

/* The library's version, the one place it is set: the build reads it from
   here, and kelm_version() returns the same numbers as text. */
#define KELM_VERSION_MAJOR 0
#define KELM_VERSION_MINOR 20
#define KELM_VERSION_PATCH 0
#define KELM_VERSION_NUMBER (KELM_VERSION_MAJOR * 10000 + KELM_VERSION_MINOR * 100 + KELM_VERSION_PATCH)

/* What the shared library exports: it is built with every other name
   hidden. Empty for the static archive and for the programs that use
   either. */
#if defined(KELM_BUILDING_SHARED_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define KELM_API __attribute__((visibility("default")))
#else
#define KELM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. Their values never change; a new one is added at the end, after
   KELM_NEED_OUTPUT, the last today. The calls return them as int. */
typedef enum kelm_status {
  KELM_OK = 0,
  KELM_DAMAGED_INPUT = 1,      /* the compressed input is not one the compressor writes */
  KELM_OUT_OF_MEMORY = 2,      /* the heap refused a block */
  KELM_INPUT_TOO_LARGE = 3,    /* no call returns it any more: a run of any length restarts its model */
  KELM_OUTPUT_LIMIT = 4,       /* the output would pass the caller's limit */
  KELM_READ_FAILED = 5,        /* the read callback reported an error or broke its contract */
  KELM_WRITE_FAILED = 6,       /* the write callback reported an error */
  KELM_BAD_ARGUMENT = 7,       /* a null run or callback: nothing was read, written or allocated */
  KELM_RUN_IN_USE = 8,         /* the run is coding already: a call from one of its callbacks, or another thread's */
  KELM_LENGTH_MISMATCH = 9,    /* a framed file restored to another length than its trailer gives */
  KELM_CHECKSUM_MISMATCH = 10, /* a framed file restored to bytes of another checksum than its trailer's */
  KELM_CANCELLED = 11,         /* a progress check asked the run to stop */
  KELM_NEED_INPUT = 12,        /* push call: every input byte is taken; give more (or KELM_FINISH) */
  KELM_NEED_OUTPUT = 13        /* push call: the output block is full and the run holds more for it */
} kelm_status;

/* A read puts up to capacity bytes into buffer and returns how many (fewer
   than capacity is fine), 0 at the end of the input, or a negative value on
   an error; a count above capacity breaks the contract and fails the run
   with KELM_READ_FAILED, none of that read's bytes coded. A write takes all
   size bytes and returns 0, or non-zero to fail (a count of bytes written,
   as POSIX write returns, is non-zero: it fails the run). Neither is called
   again in a run once it has failed or, for a read, once it has returned 0.

   What a callback (read, write, progress report or check) may do with its
   own run: ask for its message and counters, set its progress report or
   check, and free it; its coding calls return KELM_RUN_IN_USE. A callback
   must not leave by longjmp, nor by the cancellation of its thread: the
   run then stays in use for good (every later call on it returns
   KELM_RUN_IN_USE and its tables are never freed). A C++ exception thrown
   by a callback stops there: the run fails as after an error return, with
   KELM_READ_FAILED from the read, KELM_WRITE_FAILED from the write and
   KELM_CANCELLED from a progress report or check, its message naming the
   callback ("The read callback threw an exception"...); the exception is
   dropped and the run is free for its next call. */
typedef ptrdiff_t (*kelm_read_fn)(void* user, void* buffer, size_t capacity);
typedef int (*kelm_write_fn)(void* user, const void* data, size_t size);

/* Codes everything read into what is written. Every whole byte coded before
   a failure has been written when the call returns. A null read or write
   callback returns KELM_BAD_ARGUMENT before anything is allocated. */
KELM_API int kelm_compress_stream(kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user);
KELM_API int kelm_expand_stream(kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user);

/* The same from one block into a new one, which the caller frees with
   kelm_free (also after a failure, when it is not null: it then holds what
   was coded before the failure). A null src with a size reads as a failed
   read (KELM_READ_FAILED), a null dst or dst_size as a failed write
   (KELM_WRITE_FAILED). An expansion that would write more than max_size
   bytes stops with KELM_OUTPUT_LIMIT: a hostile file of n bytes can expand
   to about 1411 * n. */
KELM_API int kelm_compress_buffer(const void* src, size_t src_size, void** dst, size_t* dst_size);
KELM_API int kelm_expand_buffer(const void* src, size_t src_size, size_t max_size, void** dst, size_t* dst_size);
/* Null does nothing. */
KELM_API void kelm_free(void* p);

/* A short English text for a status, never null. */
KELM_API const char* kelm_status_message(int status);
/* The version of the format and the library, as the programs print it. */
KELM_API const char* kelm_version(void);

/* Runs that report their progress, tell the exact cause of a failure, and
   can be used for one file after another without allocating again. A run
   is for one thread at a time. */
typedef struct kelm_run kelm_run;

/* Called every 32768 bytes of uncompressed data, before the byte is read
   (compressing) or written (expanding), with how many bytes of the input the
   run has taken so far, that byte included when compressing. When the input
   is a multiple of 32768 bytes long, the read that finds its end is counted
   and reported too. */
typedef void (*kelm_progress_fn)(void* user, unsigned long long input_bytes);

/* Null when the heap refuses the run's tables (about 10 MiB). */
KELM_API kelm_run* kelm_run_create(void);
/* Null does nothing. A run in use, freed from one of its own callbacks, is
   freed when the call coding on it returns: that run goes on to its end
   (fail its read or write callback to stop it early), and the object may be
   used until then. */
KELM_API void kelm_run_free(kelm_run* run);
/* Null turns it off, as it is in a new run. A null run does nothing. Set
   from one of the run's callbacks, it holds from the next report on. */
KELM_API void kelm_run_set_progress(kelm_run* run, kelm_progress_fn progress, void* user);

/* Cancelling. A progress check is called as the progress report is, at the
   same points and with the same count; a non-zero return stops the run there
   with KELM_CANCELLED (its message "Cancelled"): every whole byte coded
   before that point has been written, as after any other failure, so the
   output is a prefix of the run's full output. The check decides nothing
   about the byte counted and may ask the time or a flag set by another
   thread. Setting either kind of report replaces the other, with its user
   pointer; null turns reports off. As for kelm_run_set_progress, a null run
   does nothing, and set from one of the run's callbacks it holds from the
   next report on. */
typedef int (*kelm_progress_check_fn)(void* user, unsigned long long input_bytes);
KELM_API void kelm_run_set_progress_check(kelm_run* run, kelm_progress_check_fn check, void* user);

/* The run calls: as kelm_compress_stream and kelm_expand_stream, on this
   run's tables. A null run returns KELM_BAD_ARGUMENT. A null callback
   returns KELM_BAD_ARGUMENT too, and the run then reads as one that failed
   at once: its message says which callback, its counters are 0. A run
   called again from inside one of its own callbacks (read, write or
   progress) returns KELM_RUN_IN_USE and changes nothing of the run in
   progress, which goes on; another run may code from there. A coding call
   made from another thread while one codes on the run is refused the same
   way, never run on the same tables; that check waits for nothing, and a
   run is still for one thread at a time (freeing it or setting its reports
   from another thread while it codes is not safe). */
KELM_API int kelm_run_compress(kelm_run* run, kelm_read_fn read, void* read_user, kelm_write_fn write,
                               void* write_user);
KELM_API int kelm_run_expand(kelm_run* run, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user);
/* The same as kelm_run_expand, but the output stops with KELM_OUTPUT_LIMIT
   before it passes max_size bytes. */
KELM_API int kelm_run_expand_limited(kelm_run* run, kelm_read_fn read, void* read_user, kelm_write_fn write,
                                     void* write_user, unsigned long long max_size);

/* What the last run of this object found: the exact cause of its failure
   ("No memory for history.", "Damaged input file"...; "" after success),
   the bytes it took from the read callback, the bytes it gave the write
   callback, and the bits it coded when compressing (the bytes written are
   these bits rounded up to whole bytes, the last padded with zero bits; 0
   after an expansion). Asked from one of the run's own callbacks, they tell
   of the run in progress: the message is "" and the bits 0 until it ends,
   and the bytes are those of the reads and writes that have returned so
   far. A null run gives "No run object" and 0. */
KELM_API const char* kelm_run_message(const kelm_run* run);
KELM_API unsigned long long kelm_run_bytes_read(const kelm_run* run);
KELM_API unsigned long long kelm_run_bytes_written(const kelm_run* run);
KELM_API unsigned long long kelm_run_bits_coded(const kelm_run* run);

/* Coding into the caller's block, with no output allocated.

   kelm_compress_bound gives the most bytes kelm_compress_into and
   kelm_run_compress_into can write for src_size input bytes as a plain
   stream (a framed one adds KELM_TRAILER_SIZE), for every input of that
   size; 0 when that number does not fit a size_t. It is proved from the
   coder and the model for every input, hostile ones included, not measured,
   and is far above what data takes: 3 bytes for the empty input, 6312 for
   1000 bytes (half of it a fixed cost of about 3 KB), then up to about 50 bytes
   a byte for inputs of a few hundred kilobytes and more, where random data
   takes about 1.01 bytes a byte. A caller that does not want to reserve it
   may give a smaller block and take KELM_OUTPUT_LIMIT as the sign to retry
   with a larger one or to store the data as it is.

   The _into calls code src into dst, a block of dst_capacity bytes, and set
   *dst_size to the bytes written there, also after a failure (then what was
   coded before it). Nothing is ever written past dst_capacity bytes: a
   compression that does not fit returns KELM_OUTPUT_LIMIT with the block
   holding the output's first dst_capacity bytes, and for an expansion the
   capacity is its output limit, with exactly the status and the bytes that
   kelm_expand_buffer gives with max_size = dst_capacity. A null src with a
   size reads as a failed read (KELM_READ_FAILED), a null dst with a capacity
   or a null dst_size as a failed write (KELM_WRITE_FAILED), as for the
   buffer calls; nothing is coded then. */
KELM_API size_t kelm_compress_bound(size_t src_size);
KELM_API int kelm_compress_into(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size);
KELM_API int kelm_expand_into(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size);
/* The same on a kept run: its progress report or check and its trailer
   option apply (a framed compression needs KELM_TRAILER_SIZE more room), and
   its message and counters tell of the call afterwards. A null run returns
   KELM_BAD_ARGUMENT, a call from inside one of the run's callbacks
   KELM_RUN_IN_USE, and neither touches the run or *dst_size. */
KELM_API int kelm_run_compress_into(kelm_run* run, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                           size_t* dst_size);
KELM_API int kelm_run_expand_into(kelm_run* run, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                         size_t* dst_size);

/* Framed files, as the klm program writes them: the compressed stream
   exactly as the calls above write it, followed by a trailer of
   KELM_TRAILER_SIZE bytes:

     offset 0   8 bytes  the length of the original data, little-endian
     offset 8   4 bytes  the CRC-32C (Castagnoli) of the original data, little-endian
     offset 12  4 bytes  the magic B1 4B 4C 4D ("\261KLM")

   The decoder stops at the end of the coded data and the bytes after it
   change nothing, so every framed file also restores, to the same bytes,
   through a run without the trailer (and through UnKelm). */
#define KELM_TRAILER_SIZE 16

/* On (non-zero) or off (0, as in a new run) for the run's next codings: a
   compression then writes the trailer after the stream, once the input has
   ended and the stream is written in full. An expansion takes an input that
   ends in a trailer, restores the stream before it and then checks the
   length and the checksum of what it restored: KELM_LENGTH_MISMATCH or
   KELM_CHECKSUM_MISMATCH when they differ, after every restored byte has
   been written (the caller discards them). An input that does not end in
   the magic is a plain stream and restores as with the option off, with
   nothing checked (kelm_run_trailer_checked tells which it was), unless
   more bytes follow the coded end than a plain stream ever has (8 or more):
   that is a damaged trailer, KELM_DAMAGED_INPUT, as is a framed file with
   such bytes between its stream and its trailer (framed files joined one
   after the other are one: see the members below). The coded end is the
   last byte the decoder reads, not the stream's last byte: the decoder
   reads up to two bytes past the stream and never needs a few of its last
   bits, so 10 or more bytes after a stream are always refused, while 8 or 9
   may pass. The input's
   last KELM_TRAILER_SIZE bytes reach the decoder only after the read
   callback has returned 0, as only then are they known to be no trailer; a
   plain stream whose last four bytes happen to be the magic (a chance of one
   in 2^32) reads as a damaged framed file. A stream's last few bits are the
   coder's flush, which the decoder does not all need: a change there
   restores the same bytes and passes the check, which is about the bytes
   restored. The byte counts of the run include the trailer's bytes and any
   the decoder left unread before it. */
KELM_API void kelm_run_set_trailer(kelm_run* run, int on);
/* 1 when the run's last expansion found a trailer and checked it, whatever
   the check gave; 0 after any other run. */
KELM_API int kelm_run_trailer_checked(const kelm_run* run);

/* What the run's last framed expansion found after its stream, for a
   caller that tells its user why a file failed without reading the
   message; beside each, the status the run returns with it. Their values
   never change; a new one is added at the end. */
typedef enum kelm_trailer_outcome {
  KELM_TRAILER_UNKNOWN = 0,           /* no framed expansion, or one stopped before its stream's end; a null run */
  KELM_TRAILER_ABSENT = 1,            /* no trailer: a plain stream, restored with nothing checked (KELM_OK) */
  KELM_TRAILER_MATCHED = 2,           /* its length and checksum are those of the bytes restored (KELM_OK) */
  KELM_TRAILER_LENGTH_MISMATCH = 3,   /* KELM_LENGTH_MISMATCH */
  KELM_TRAILER_CHECKSUM_MISMATCH = 4, /* KELM_CHECKSUM_MISMATCH */
  KELM_TRAILER_DATA_BEFORE = 5,       /* data between the stream and its trailer (KELM_DAMAGED_INPUT) */
  KELM_TRAILER_DAMAGED = 6            /* no magic at the end, and more bytes after the stream than a plain
                                         one has: a damaged trailer, or no framed file (KELM_DAMAGED_INPUT) */
} kelm_trailer_outcome;
/* The outcome of the run's last coding, as a kelm_trailer_outcome; for a
   push expansion, once it has returned KELM_OK or a failure.
   kelm_run_trailer_checked is 1 exactly for KELM_TRAILER_MATCHED and the
   two mismatches (a call refused for a null callback leaves both as they
   were). */
KELM_API int kelm_run_trailer_outcome(const kelm_run* run);

/* Joined files. A framed input is a sequence of one or more members, each
   a stream and its trailer (what one framed compression writes), as `cat`
   joins them; it restores to the members' contents one after the other,
   each member decoded on a model begun afresh (the same bytes as expanding
   each alone) and checked by its own trailer. A member's trailer is found
   after its stream's exact end, which the decoder computes, or fewer than
   8 bytes after the last byte the decoder took in; the next member starts
   after it when at least 18 bytes (the smallest member) follow. Fewer bytes
   after a trailer, or any that are no member (no trailer after their
   stream), fail the file as damaged (KELM_DAMAGED_INPUT, "Damaged trailer"
   or the decoder's message); a file of one member is told of exactly as
   above. The output limit and the byte counts are of the whole input and
   output, and kelm_run_trailer_outcome tells of the last member looked at.

   kelm_run_member_count gives the members the run's last framed expansion
   began: on success, the number in the file; after a failure, the number of
   the member it failed in (from 1). kelm_run_member_offset gives where that
   last member starts in the input (0 for the first). A failure in a member
   after the first that is the file's damage (KELM_DAMAGED_INPUT and the two
   mismatches) names it in the run's message too: "Member 2 at byte 1234:
   Checksum mismatch". Both are 0 after any other coding and for a null
   run. */
/* On (non-zero) or off (0, as in a new run) for the run's next plain
   expansions (the trailer option off), for a program that restores plain
   streams and framed files alike without checking a file of one stream,
   as UnKelm does: a stream alone, or followed by anything but its trailer
   and another member, restores exactly as with the option off (nothing
   checked, the bytes after the stream ignored; the byte counts may include
   up to 43 bytes read after it). A stream followed by its trailer and at
   least 18 bytes more is the first member of a joined file, which then
   restores whole and is checked as a framed expansion checks it, every
   member's trailer included, so that a joined file never restores short
   with success. With the trailer option on it changes nothing. */
KELM_API void kelm_run_set_joined(kelm_run* run, int on);
KELM_API unsigned long long kelm_run_member_count(const kelm_run* run);
KELM_API unsigned long long kelm_run_member_offset(const kelm_run* run);

/* The CRC-32C of size more bytes after those whose checksum is crc (0 for
   none): kelm_checksum(kelm_checksum(0, a, n), b, m) is that of a then b;
   null data adds nothing. The processor's CRC instruction computes it where
   there is one. */
KELM_API uint32_t kelm_checksum(uint32_t crc, const void* data, size_t size);

/* What a trailer says, and the trailer for a length and a checksum:
   kelm_trailer_read returns 1 when the KELM_TRAILER_SIZE bytes at `bytes`
   end in the magic (and fills *length and *checksum, when not null), 0
   otherwise. For a caller that lists framed files without restoring them, or
   frames a stream it wrote itself. */
KELM_API int kelm_trailer_read(const void* bytes, unsigned long long* length, uint32_t* checksum);
KELM_API void kelm_trailer_write(void* bytes, unsigned long long length, uint32_t checksum);

/* Push streams: the caller hands the run its input and its output room in
   pieces, as an event loop or a pipeline stage gets them, and the run codes
   as much as both allow. The bytes are exactly those of kelm_run_compress
   and kelm_run_expand whatever the pieces, plain and framed (the trailer
   option of the run holds as for the callback calls, as does its progress
   report, at the same points with the same counts).

   A coding starts with a begin call, which forgets any earlier coding of
   the run, finished or not. Each kelm_run_push call then takes input from
   in->src + in->pos, writes output at out->dst + out->pos, advances both
   positions and returns:
     KELM_NEED_INPUT   every input byte given is taken: call again with more
                       (or with KELM_FINISH once there is no more);
     KELM_NEED_OUTPUT  the output room is full and the run holds more for it:
                       call again with room;
     KELM_OK           the coding has finished: every byte of the stream, or
                       of the restored data, is in the caller's output; a
                       later call takes and writes nothing and returns
                       KELM_OK again;
     a failure         as the callback calls give it (KELM_DAMAGED_INPUT
                       after the bytes the one-shot call restores,
                       KELM_OUTPUT_LIMIT...). Every later call returns it too
                       until the next begin; those calls still give out, as
                       room allows, what was coded before the failure.
   The end flag: KELM_CONTINUE while more input may follow; KELM_FINISH
   when the call's input is the last: repeat the call with KELM_FINISH (and
   the same in, or one with nothing more) until it returns KELM_OK or a
   failure. Input given after the end was announced and taken in full is
   refused with KELM_BAD_ARGUMENT. KELM_FLUSH, compressing, gives out every
   whole byte coded so far; the last few bits stay in the run until the end,
   and the stream is the same bytes however often the caller flushes. Every
   call already gives out all it can, so a flush is the same as
   KELM_CONTINUE here; it is there for callers written against that rule.

   The expander never stops inside a byte: it decodes the next byte only
   when it holds the most input that byte can take (2 * (order + 3) bytes,
   from 6 bytes at the model's root to 131076 at its highest order) or the
   input has ended, and a framed expansion holds back the last
   KELM_TRAILER_SIZE bytes until KELM_FINISH, as only then is it known
   whether they are the trailer. So the output can lag the input by that
   much, and the end of a stream comes out only once the caller has given
   KELM_FINISH. The run keeps that input itself (a block of about 200 KB,
   allocated by the first expansion begun on the run and kept): the caller
   may reuse its input block after every call.

   A call with a null run, in or out, a position past its size, a null
   block with bytes, an unknown end flag, or on a run with no coding begun
   returns KELM_BAD_ARGUMENT and touches nothing; from inside one of the
   run's own callbacks (its progress report), KELM_RUN_IN_USE. The run's
   message and counters tell of the push coding as of the callback calls:
   the bytes read are those taken from the caller's input (an expansion
   takes input ahead of its need, so a plain stream's count may include
   bytes after its end; a framed one takes the whole input, as the callback
   call reads it). */
typedef struct kelm_in {
  const void* src;
  size_t size;
  size_t pos;
} kelm_in;
typedef struct kelm_out {
  void* dst;
  size_t size;
  size_t pos;
} kelm_out;
typedef enum kelm_end {
  KELM_CONTINUE = 0, /* more input will follow */
  KELM_FLUSH = 1,    /* compressing: give out every whole byte coded so far (the stream stays the same bytes) */
  KELM_FINISH = 2    /* this call's input is the last; repeat the call with KELM_FINISH until it returns KELM_OK */
} kelm_end;
/* KELM_OK, KELM_BAD_ARGUMENT for a null run, KELM_RUN_IN_USE from inside
   one of the run's callbacks, KELM_OUT_OF_MEMORY when the heap refuses the
   expander's input block or the model's first tables (the coding has then
   failed: push calls return it until the next begin). max_size limits the
   restored bytes as kelm_run_expand_limited does (KELM_OUTPUT_LIMIT);
   ULLONG_MAX for none. */
KELM_API int kelm_run_compress_begin(kelm_run* run);
KELM_API int kelm_run_expand_begin(kelm_run* run, unsigned long long max_size);
KELM_API int kelm_run_push(kelm_run* run, kelm_in* in, kelm_out* out, kelm_end end);

/* Blocks: one input cut into blocks coded on several threads at once, and
   such files restored on several threads. A blocks object is for one call
   at a time, on any thread.

   Compressing, the input is cut into blocks of block_size bytes (the last
   one shorter), and each is coded as its own member: exactly the stream
   and trailer a framed kelm_run_compress writes for that block alone.
   When the input is larger than one block, each member is preceded by its
   announcement, a member of KELM_ANNOUNCEMENT_SIZE bytes that restores to
   nothing and gives the size of the member after it:

     offset 0   2 bytes   FF 00, the stream of the empty input
     offset 2   1 byte    A5, the announcement's tag
     offset 3   6 bytes   the size of the next member (its stream and trailer), little-endian
     offset 9   16 bytes  the trailer of nothing: 12 zero bytes, B1 4B 4C 4D

   An input no larger than one block (the empty input too) is written with
   no announcement, byte for byte as a framed kelm_run_compress writes it.
   The bytes written depend only on the input and block_size, never on the
   threads or their timing; every reader of framed files restores them to
   the input (each member checked by its own trailer), and a blocks
   expansion hands each announced member to a thread without decoding.

   The caller's read, write and progress callbacks are called on the
   calling thread only, one at a time; the threads code between them and
   every one of them has ended when a call returns. Memory: the object
   keeps one run per thread (about 10 MiB each, made by its first call);
   during a call it holds at most two blocks per thread, each an input
   block and its output (a compressed member and its block, about
   2 * block_size), the one coded and one waiting to be written in order,
   and frees them before it returns. */
typedef struct kelm_blocks kelm_blocks;

#define KELM_ANNOUNCEMENT_SIZE 25
/* The largest block size: 1 GiB. */
#define KELM_BLOCK_SIZE_MAX 1073741824ULL

/* The cores the calling thread may run on: its CPU affinity, lowered by
   the CPU quota of its control group (cgroup v2 cpu.max, rounded up), as
   nproc counts them; at least 1. Read afresh on each call. */
KELM_API unsigned kelm_cores(void);

/* A blocks object coding on `threads` threads; 0 is kelm_cores(), one per
   core this process may run on, and at most 256 are started. With one thread the calls code on
   the calling thread and start none; a thread the system refuses to start
   leaves fewer, down to coding on the calling thread. Null when block_size
   is 0 or above KELM_BLOCK_SIZE_MAX, or the heap refuses the object. */
KELM_API kelm_blocks* kelm_blocks_create(unsigned threads, unsigned long long block_size);
/* Null does nothing. A call from one of the object's own callbacks frees
   it when the call coding on it returns. */
KELM_API void kelm_blocks_free(kelm_blocks* blocks);

/* Called on the calling thread after each read that gave bytes and each
   write, with every byte of the job so far: taken from the read callback
   and given to the write callback. Null turns it off, as in a new object;
   a null object does nothing. */
typedef void (*kelm_blocks_progress_fn)(void* user, unsigned long long input_bytes,
                                        unsigned long long output_bytes);
KELM_API void kelm_blocks_set_progress(kelm_blocks* blocks, kelm_blocks_progress_fn progress, void* user);

/* Compresses everything read into members, as above. The members are
   written in input order, each once coded and all before it written. A
   failure of a thread (KELM_OUT_OF_MEMORY) or of a callback
   (KELM_READ_FAILED, KELM_WRITE_FAILED) ends the whole job with its status;
   the members written before it are whole. A null object returns
   KELM_BAD_ARGUMENT; a null callback KELM_BAD_ARGUMENT too, with a message
   naming it; a call from inside one of the object's callbacks, or from
   another thread while a call codes on the object, KELM_RUN_IN_USE,
   touching nothing. The callbacks follow the rules of the run calls' (see
   the callback types): one that throws a C++ exception fails the job as
   one that reports an error does, with a message that says so ("The read
   callback threw an exception", KELM_READ_FAILED; the write callback's,
   KELM_WRITE_FAILED; a progress report's, KELM_CANCELLED), and the object
   is free for its next call; a longjmp out of one leaves it in use. */
KELM_API int kelm_blocks_compress(kelm_blocks* blocks, kelm_read_fn read, void* read_user, kelm_write_fn write,
                                  void* write_user);
/* Restores a framed file. Each announced member is read into memory (as
   far as its bytes really arrive: a hostile size allocates no more than
   the input holds) and restored on a thread of its own by a framed
   expansion, which checks its trailer; the outputs are written in order.
   An input that does not start with an announcement, or the rest of one
   where an announcement is expected and none is, is restored on the
   calling thread by a framed expansion (as kelm_run_expand with the
   trailer on). A damaged member (an announced size that is 0, runs past
   the input's end, or a member that fails its trailer) fails the job with
   KELM_DAMAGED_INPUT, KELM_LENGTH_MISMATCH or KELM_CHECKSUM_MISMATCH,
   after what the members before it restore, and what it restores before
   its failure, has been written; the message names the member (counted
   from 1, announcements not counted) and the input offset of its first
   byte. An announced member must end in a trailer whose length is at most
   KELM_BLOCK_SIZE_MAX. The output stops with KELM_OUTPUT_LIMIT before it
   passes max_size bytes (ULLONG_MAX for none). Other failures and
   refusals are those of kelm_blocks_compress. */
KELM_API int kelm_blocks_expand(kelm_blocks* blocks, kelm_read_fn read, void* read_user, kelm_write_fn write,
                                void* write_user, unsigned long long max_size);

/* What the object's last call found: the exact cause of its failure (""
   after success), the bytes taken from the read callback and given to the
   write callback, the data members coded or restored through
   announcements (an input restored without them counts as one), and the
   threads that coded: those started, but never more than the members (1
   when it was the calling thread). Asked from one of
   the object's callbacks, the bytes tell of the call in progress so far. A
   null object gives "No blocks object" and 0. */
KELM_API const char* kelm_blocks_message(const kelm_blocks* blocks);
KELM_API unsigned long long kelm_blocks_bytes_read(const kelm_blocks* blocks);
KELM_API unsigned long long kelm_blocks_bytes_written(const kelm_blocks* blocks);
KELM_API unsigned long long kelm_blocks_members(const kelm_blocks* blocks);
KELM_API unsigned kelm_blocks_threads(const kelm_blocks* blocks);

#ifdef __cplusplus
}
#endif

#endif
