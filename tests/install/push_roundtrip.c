/* The push calls of the installed library, from C, against the Kelm
   program: each file is compressed by the program, then by the push calls
   in 1-byte pieces and in pieces of random sizes (input and output room
   alike), and the streams must be the same bytes; the program's stream is
   then expanded the same ways and must give back the file.
   Usage: push_roundtrip KELM_PROGRAM WORK_DIR FILE...
   (WORK_DIR takes the program's output). Exits with 1 after the first
   wrong byte or status. */
#include <kelm.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  unsigned char* data;
  size_t size;
} block;

static void fail(const char* what, const char* file) {
  printf("FAILED: %s: %s\n", file, what);
  exit(1);
}

static block read_all(const char* path) {
  block b = {NULL, 0};
  size_t capacity = 0;
  FILE* f = fopen(path, "rb");
  if (f == NULL) fail("cannot open", path);
  for (;;) {
    if (b.size == capacity) {
      capacity = capacity == 0 ? 65536 : capacity * 2;
      b.data = realloc(b.data, capacity);
      if (b.data == NULL) fail("no memory", path);
    }
    size_t got = fread(b.data + b.size, 1, capacity - b.size, f);
    b.size += got;
    if (got == 0) break;
  }
  fclose(f);
  return b;
}

static unsigned random_state = 12345u;

static size_t random_size(size_t most) {
  random_state = random_state * 1103515245u + 12345u;
  return (size_t)((random_state >> 8) % most);
}

/* Codes `input` through the push calls, `piece` bytes of input and of
   output room a call (0: random sizes), into a new block. */
static block push_code(kelm_run* run, int compress, const block* input, size_t piece, const char* file) {
  block out = {NULL, 0};
  size_t capacity = 0;
  size_t given = 0;
  kelm_in in = {input->data, 0, 0};
  int status = compress ? kelm_run_compress_begin(run) : kelm_run_expand_begin(run, ULLONG_MAX);
  if (status != KELM_OK) fail(kelm_status_message(status), file);
  for (;;) {
    if (in.pos == in.size && given < input->size) {
      size_t n = piece != 0 ? piece : 1 + random_size(20000);
      if (n > input->size - given) n = input->size - given;
      in.src = input->data + given;
      in.size = n;
      in.pos = 0;
      given += n;
    }
    size_t room = piece != 0 ? piece : random_size(20000);
    if (capacity - out.size < room + 1) {
      capacity = (out.size + room + 1) * 2;
      out.data = realloc(out.data, capacity);
      if (out.data == NULL) fail("no memory", file);
    }
    kelm_out o = {out.data + out.size, room, 0};
    status = kelm_run_push(run, &in, &o, given == input->size ? KELM_FINISH : KELM_CONTINUE);
    out.size += o.pos;
    if (status == KELM_OK) return out;
    if (status == KELM_NEED_INPUT && given == input->size) fail("more input asked for after the end", file);
    if (status != KELM_NEED_INPUT && status != KELM_NEED_OUTPUT) fail(kelm_run_message(run), file);
  }
}

static void expect_same(const block* got, const block* expected, const char* what, const char* file) {
  if (got->size != expected->size || memcmp(got->data, expected->data, got->size) != 0) fail(what, file);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    printf("usage: push_roundtrip KELM_PROGRAM WORK_DIR FILE...\n");
    return 2;
  }
  kelm_run* run = kelm_run_create();
  if (run == NULL) fail("no run", argv[0]);
  static char packed_path[4096];
  static char command[3 * 4096];
  snprintf(packed_path, sizeof packed_path, "%s/push_roundtrip.kelm", argv[2]);
  for (int i = 3; i < argc; i++) {
    const char* file = argv[i];
    snprintf(command, sizeof command, "\"%s\" \"%s\" \"%s\" > /dev/null 2>&1", argv[1], file, packed_path);
    if (system(command) != 0) fail("the program failed", file);
    block original = read_all(file);
    block expected = read_all(packed_path);
    size_t pieces[2] = {1, 0};
    for (int p = 0; p < 2; p++) {
      block packed = push_code(run, 1, &original, pieces[p], file);
      expect_same(&packed, &expected, p == 0 ? "compressed in 1-byte pieces" : "compressed in random pieces", file);
      block restored = push_code(run, 0, &expected, pieces[p], file);
      expect_same(&restored, &original, p == 0 ? "expanded in 1-byte pieces" : "expanded in random pieces", file);
      free(packed.data);
      free(restored.data);
    }
    printf("%s: %lu bytes, %lu compressed: the same every way\n", file, (unsigned long)original.size,
           (unsigned long)expected.size);
    free(original.data);
    free(expected.data);
  }
  kelm_run_free(run);
  return 0;
}
