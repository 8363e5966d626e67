// Writes the starting corpus of the fuzz targets: make_seeds <dir> fills
// <dir>/roundtrip with plain inputs and <dir>/expand with the compressed
// forms of those inputs plus a few damaged ones. The compressed seeds come
// from the codec being fuzzed, so they always match the current format.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kelm.h"
#include "tools/memory_callbacks.h"
#include "tools/samples.h"

namespace {

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool put(const std::string& dir, const std::string& name, const Bytes& bytes) {
  if (!write_file(dir + "/" + name, bytes)) {
    fprintf(stderr, "make_seeds: cannot write %s/%s\n", dir.c_str(), name.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds <dir>\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string plain_dir = root + "/roundtrip";
  const std::string packed_dir = root + "/expand";
  mkdir(root.c_str(), 0755);
  mkdir(plain_dir.c_str(), 0755);
  mkdir(packed_dir.c_str(), 0755);

  std::vector<std::pair<std::string, Bytes>> plain = {
      {"empty", {}},
      {"a", text_bytes("a")},
      {"abc", text_bytes("abc")},
      {"aaaa", text_bytes("aaaa")},
      {"abracadabra", text_bytes("abracadabra")},
      {"text_200", make_text(200, 1)},
      {"text_1000", make_text(1000, 2)},
      {"text_4000", make_text(4000, 3)},
      {"random_300", make_random(300, 4)},
      {"run_2000", Bytes(2000, 'x')},
  };
  // Every byte value once, then a text: the order -1 context is used up and
  // exclusions get long.
  Bytes mixed;
  for (int b = 0; b < 256; b++) mixed.push_back(uint8_t(b));
  Bytes tail = make_text(1500, 5);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  plain.emplace_back("all_values_then_text", mixed);

  bool written = true;
  Bytes packed_text;
  for (const auto& [name, bytes] : plain) {
    written = put(plain_dir, name, bytes) && written;
    void* output = nullptr;
    size_t size = 0;
    int status = kelm_compress_buffer(bytes.data(), bytes.size(), &output, &size);
    Bytes packed(static_cast<uint8_t*>(output), static_cast<uint8_t*>(output) + size);
    kelm_free(output);
    if (status != KELM_OK) {
      fprintf(stderr, "make_seeds: compressing %s failed: %s\n", name.c_str(), kelm_status_message(status));
      return 1;
    }
    written = put(packed_dir, name + ".kelm", packed) && written;
    if (name == "text_1000") packed_text = packed;
  }

  // Damaged files: cut in half, one flipped bit near the start, and a
  // plain text handed to the expander as if it were compressed.
  Bytes cut(packed_text.begin(), packed_text.begin() + packed_text.size() / 2);
  written = put(packed_dir, "text_1000_cut.kelm", cut) && written;
  Bytes flipped = packed_text;
  flipped[3] ^= 0x10;
  written = put(packed_dir, "text_1000_flipped.kelm", flipped) && written;
  written = put(packed_dir, "plain_text_as_input", make_text(300, 6)) && written;

  // Files of several blocks, each member after its announcement: a read
  // size byte first, as the blocks target takes it.
  for (size_t block : {size_t(300), size_t(1000)}) {
    Bytes text = make_text(2500, 7);
    kelm_blocks* blocks = kelm_blocks_create(1, block);
    memory_io::Source source{text.data(), text.size()};
    Bytes members{3};
    int status = blocks == nullptr ? KELM_OUT_OF_MEMORY
                                   : kelm_blocks_compress(blocks, memory_io::source_read, &source,
                                                          memory_io::collect, &members);
    kelm_blocks_free(blocks);
    if (status != KELM_OK) {
      fprintf(stderr, "make_seeds: blocks of %zu failed: %s\n", block, kelm_status_message(status));
      return 1;
    }
    written = put(packed_dir, "text_2500_blocks_" + std::to_string(block) + ".klm", members) && written;
  }
  return written ? 0 : 1;
}
