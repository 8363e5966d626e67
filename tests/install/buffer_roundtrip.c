/* The buffer calls of the installed library, from C: two known files byte
   for byte, a round trip of a few hundred KB of text, the output limit, and
   the same into the caller's blocks.
   Usage: buffer_roundtrip VERSION (the version the package claims). Exits
   with 1 after the first wrong byte or status. */
#include <kelm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEXT_SIZE 300000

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

/* Words in a random order with line breaks: compresses well, and every
   seed gives other text. */
static void make_text(unsigned char* text, size_t size, unsigned seed) {
  static const char* const words[] = {"the",   "model", "counts", "every", "byte",    "in",    "its",
                                      "context", "and", "codes",  "what",  "follows", "after", "it"};
  size_t n = 0;
  unsigned column = 0;
  while (n < size) {
    seed = seed * 1103515245u + 12345u;
    const char* word = words[(seed >> 16) % (sizeof words / sizeof words[0])];
    while (*word != '\0' && n < size) text[n++] = (unsigned char)*word++;
    if (n < size) text[n++] = (unsigned char)(++column % 12 == 0 ? '\n' : ' ');
  }
}

static void known_file(const char* input, const unsigned char* expected, size_t expected_size) {
  size_t size = strlen(input);
  void* packed = NULL;
  size_t packed_size = 0;
  check_status(kelm_compress_buffer(input, size, &packed, &packed_size), KELM_OK, input);
  check(packed_size == expected_size && memcmp(packed, expected, expected_size) == 0, "known compressed bytes");

  void* restored = NULL;
  size_t restored_size = 1;
  check_status(kelm_expand_buffer(packed, packed_size, size, &restored, &restored_size), KELM_OK, "expand");
  check(restored_size == size && (size == 0 || memcmp(restored, input, size) == 0), "known file restored");
  kelm_free(restored);
  kelm_free(packed);
  printf("\"%s\": %lu bytes, as known\n", input, (unsigned long)packed_size);
}

int main(int argc, char** argv) {
  const char* version = kelm_version();
  printf("kelm_version(): %s\n", version);
  check(argc == 2, "usage: buffer_roundtrip VERSION");
  size_t claimed = strlen(argv[1]);
  check(strncmp(version, argv[1], claimed) == 0 && (version[claimed] == ' ' || version[claimed] == '\0'),
        "the library reports the version of its package");
  /* The header installed with it gives the same version. */
  char from_header[32];
  snprintf(from_header, sizeof from_header, "%d.%d.%d", KELM_VERSION_MAJOR, KELM_VERSION_MINOR, KELM_VERSION_PATCH);
  check(strcmp(from_header, argv[1]) == 0,
        "the header gives the version of its package");

  static const unsigned char empty[] = {0xFF, 0x00};
  static const unsigned char abracadabra[] = {0x86, 0x72, 0x54, 0x96, 0xC1, 0x92, 0x4B, 0xF3, 0xD9};
  known_file("", empty, sizeof empty);
  known_file("abracadabra", abracadabra, sizeof abracadabra);

  unsigned char* text = malloc(TEXT_SIZE);
  check(text != NULL, "memory for the text");
  make_text(text, TEXT_SIZE, 7);
  void* packed = NULL;
  size_t packed_size = 0;
  check_status(kelm_compress_buffer(text, TEXT_SIZE, &packed, &packed_size), KELM_OK, "compress the text");
  check(packed_size > 0 && packed_size < TEXT_SIZE / 2, "text compresses to less than half");

  void* restored = NULL;
  size_t restored_size = 0;
  check_status(kelm_expand_buffer(packed, packed_size, TEXT_SIZE, &restored, &restored_size), KELM_OK,
               "expand the text");
  check(restored_size == TEXT_SIZE && memcmp(restored, text, TEXT_SIZE) == 0, "the text comes back byte for byte");
  kelm_free(restored);

  /* One byte short of room: the expansion stops instead of passing it. */
  restored = NULL;
  restored_size = 0;
  check_status(kelm_expand_buffer(packed, packed_size, TEXT_SIZE - 1, &restored, &restored_size),
               KELM_OUTPUT_LIMIT, "expand into one byte less than the text");
  check(restored_size <= TEXT_SIZE - 1, "the stopped expansion kept to the limit");
  kelm_free(restored);
  check(strlen(kelm_status_message(KELM_OUTPUT_LIMIT)) > 0, "a status has a message");

  /* The caller's blocks: the bound's room, the exact room, one byte less. */
  {
    size_t bound = kelm_compress_bound(TEXT_SIZE);
    unsigned char* block = malloc(bound);
    size_t written = 0;
    check(bound >= packed_size && block != NULL, "the bound and a block of its size");
    check_status(kelm_compress_into(text, TEXT_SIZE, block, bound, &written), KELM_OK, "compress into a block");
    check(written == packed_size && memcmp(block, packed, packed_size) == 0, "the block holds the same stream");
    check_status(kelm_compress_into(text, TEXT_SIZE, block, packed_size - 1, &written), KELM_OUTPUT_LIMIT,
                 "compress into one byte less");
    check(written == packed_size - 1, "the short block is filled, not passed");
    free(block);
    block = malloc(TEXT_SIZE);
    check(block != NULL, "memory for the restored block");
    check_status(kelm_expand_into(packed, packed_size, block, TEXT_SIZE, &written), KELM_OK, "expand into a block");
    check(written == TEXT_SIZE && memcmp(block, text, TEXT_SIZE) == 0, "the block holds the text");
    free(block);
  }

  printf("%d bytes of text to %lu and back\n", TEXT_SIZE, (unsigned long)packed_size);
  kelm_free(packed);
  free(text);
  return 0;
}
