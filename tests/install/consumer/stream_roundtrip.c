/* The stream calls and runs of the installed library, from C: a run object
   compresses text read in small pieces, with its progress and counts, and
   restores it; the one-call stream functions write the same bytes; failing
   callbacks and the output limit end the run with their statuses.
   Usage: stream_roundtrip VERSION (the version the package claims). Exits
   with 1 after the first wrong byte or status. */
#include <kelm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEXT_SIZE 200000
#define PROGRESS_STEP 32768

static void check(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    exit(1);
  }
}

static void check_status(int status, int expected, const char* what) {
  if (status != expected) {
    printf("FAILED: %s: status %d (%s), expected %d\n", what, status, kelm_status_message(status), expected);
    exit(1);
  }
}

/* Hands out at most `piece` bytes a call, and fails once `fail_at` bytes are
   gone (never when fail_at is 0). */
typedef struct {
  const unsigned char* data;
  size_t size, taken, piece, fail_at;
} Source;

static ptrdiff_t source_read(void* user, void* buffer, size_t capacity) {
  Source* source = user;
  if (source->fail_at != 0 && source->taken >= source->fail_at) return -1;
  size_t n = source->size - source->taken;
  if (n > capacity) n = capacity;
  if (n > source->piece) n = source->piece;
  memcpy(buffer, source->data + source->taken, n);
  source->taken += n;
  return (ptrdiff_t)n;
}

/* Collects everything; refuses once it holds `fail_at` bytes (never when
   fail_at is 0). */
typedef struct {
  unsigned char* data;
  size_t size, capacity, fail_at;
} Sink;

static int sink_write(void* user, const void* data, size_t size) {
  Sink* sink = user;
  if (sink->fail_at != 0 && sink->size + size > sink->fail_at) return 1;
  if (sink->size + size > sink->capacity) {
    size_t capacity = 2 * (sink->size + size);
    unsigned char* grown = realloc(sink->data, capacity);
    if (grown == NULL) return 1;
    sink->data = grown;
    sink->capacity = capacity;
  }
  memcpy(sink->data + sink->size, data, size);
  sink->size += size;
  return 0;
}

typedef struct {
  unsigned long long calls, first, last;
  int in_steps; /* every figure one step past the one before */
} Progress;

static void progress_note(void* user, unsigned long long input_bytes) {
  Progress* progress = user;
  if (progress->calls == 0) progress->first = input_bytes;
  else if (input_bytes != progress->last + PROGRESS_STEP) progress->in_steps = 0;
  progress->calls++;
  progress->last = input_bytes;
}

static void make_text(unsigned char* text, size_t size, unsigned seed) {
  static const char* const words[] = {"a", "run", "keeps", "all", "of", "its", "state", "in", "one", "object"};
  size_t n = 0;
  while (n < size) {
    seed = seed * 1103515245u + 12345u;
    const char* word = words[(seed >> 16) % (sizeof words / sizeof words[0])];
    while (*word != '\0' && n < size) text[n++] = (unsigned char)*word++;
    if (n < size) text[n++] = (unsigned char)((seed >> 8) % 9 == 0 ? '\n' : ' ');
  }
}

int main(int argc, char** argv) {
  check(argc == 2, "usage: stream_roundtrip VERSION");
  size_t claimed = strlen(argv[1]);
  check(strncmp(kelm_version(), argv[1], claimed) == 0, "the library reports the version of its package");

  unsigned char* text = malloc(TEXT_SIZE);
  check(text != NULL, "memory for the text");
  make_text(text, TEXT_SIZE, 11);

  kelm_run* run = kelm_run_create();
  check(run != NULL, "a run");
  Progress progress = {0, 0, 0, 1};
  kelm_run_set_progress(run, progress_note, &progress);

  Source source = {text, TEXT_SIZE, 0, 1000, 0};
  Sink packed = {NULL, 0, 0, 0};
  check_status(kelm_run_compress(run, source_read, &source, sink_write, &packed), KELM_OK, "compress in pieces");
  check(strcmp(kelm_run_message(run), "") == 0, "no message after success");
  check(kelm_run_bytes_read(run) == TEXT_SIZE, "the run counts the bytes it read");
  check(kelm_run_bytes_written(run) == packed.size, "the run counts the bytes it wrote");
  check((kelm_run_bits_coded(run) + 7) / 8 == packed.size, "the bytes written are the bits coded, rounded up");
  check(packed.size > 0 && packed.size < TEXT_SIZE / 2, "text compresses to less than half");
  /* Before the first byte of every 32768, counting that byte. */
  check(progress.calls == TEXT_SIZE / PROGRESS_STEP + 1 && progress.in_steps, "progress every 32768 bytes");
  check(progress.first == 1 && progress.last == (TEXT_SIZE / PROGRESS_STEP) * PROGRESS_STEP + 1,
        "progress figures count the input");

  /* The one-call function writes the same file from reads of any size. */
  Source whole = {text, TEXT_SIZE, 0, TEXT_SIZE, 0};
  Sink again = {NULL, 0, 0, 0};
  check_status(kelm_compress_stream(source_read, &whole, sink_write, &again), KELM_OK, "compress in one call");
  check(again.size == packed.size && memcmp(again.data, packed.data, packed.size) == 0,
        "a run and the one-call function write the same bytes");

  /* The same run object again, now the other way, from 7-byte reads. */
  Source compressed = {packed.data, packed.size, 0, 7, 0};
  Sink restored = {NULL, 0, 0, 0};
  progress.calls = 0;
  check_status(kelm_run_expand(run, source_read, &compressed, sink_write, &restored), KELM_OK, "expand");
  check(restored.size == TEXT_SIZE && memcmp(restored.data, text, TEXT_SIZE) == 0, "the text comes back");
  check(kelm_run_bytes_written(run) == TEXT_SIZE, "the expansion counts the bytes it wrote");
  check(progress.calls == TEXT_SIZE / PROGRESS_STEP + 1 && progress.last <= packed.size,
        "expansion progress counts the compressed input");

  Source limited = {packed.data, packed.size, 0, packed.size, 0};
  Sink short_sink = {NULL, 0, 0, 0};
  check_status(kelm_run_expand_limited(run, source_read, &limited, sink_write, &short_sink, TEXT_SIZE - 1),
               KELM_OUTPUT_LIMIT, "expand into one byte less than the text");
  check(short_sink.size <= TEXT_SIZE - 1, "a stopped expansion keeps to the limit");
  check(short_sink.size == 0 || memcmp(short_sink.data, text, short_sink.size) == 0,
        "a stopped expansion wrote the beginning of the text");

  /* Failing callbacks end the run with their status and a cause. */
  Source broken = {text, TEXT_SIZE, 0, 4096, 50000};
  Sink ignored = {NULL, 0, 0, 0};
  check_status(kelm_run_compress(run, source_read, &broken, sink_write, &ignored), KELM_READ_FAILED, "read error");
  check(strlen(kelm_run_message(run)) > 0, "a failed run tells its cause");
  Source fine = {packed.data, packed.size, 0, packed.size, 0};
  Sink full = {NULL, 0, 0, 1000};
  check_status(kelm_run_expand(run, source_read, &fine, sink_write, &full), KELM_WRITE_FAILED, "write error");
  check(strlen(kelm_run_message(run)) > 0, "a failed run tells its cause");

  printf("%d bytes of text to %lu and back through a run (%s)\n", TEXT_SIZE, (unsigned long)packed.size,
         kelm_version());
  kelm_run_free(run);
  free(text);
  free(packed.data);
  free(again.data);
  free(restored.data);
  free(short_sink.data);
  free(ignored.data);
  free(full.data);
  return 0;
}
