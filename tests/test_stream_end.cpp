// The decoder knows where a stream ends: once it has decoded the end, the
// bits it took in give the exact size of the stream the encoder wrote, which
// is how a framed expansion finds the trailer of each member of a joined
// file. Checked on every input at hand, with the stream alone and with bytes
// after it that the decoder reads into.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/coding.h"
#include "tests/support/harness.h"
#include "tests/support/test_run.h"

namespace {

struct Input {
  std::string name;
  Bytes bytes;
};

std::vector<Input> inputs() {
  std::vector<Input> list;
  for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7), size_t(100), size_t(4096)})
    list.push_back({"text of " + std::to_string(size), make_text(size, uint32_t(size + 1))});
  for (size_t size : {size_t(1), size_t(2), size_t(5), size_t(300), size_t(70000)})
    list.push_back({"random of " + std::to_string(size), make_random(size, uint32_t(size + 2))});
  for (size_t size : {size_t(1), size_t(9), size_t(1000), size_t(200000)}) {
    list.push_back({"zeros of " + std::to_string(size), Bytes(size, 0)});
    list.push_back({"ones of " + std::to_string(size), Bytes(size, 0xFF)});
  }
  list.push_back({"pinning", make_pinning(300000, 3, 4096, 40, false)});
  // Many sizes of one text: every position of the last bit in its byte.
  Bytes text = make_text(3000, 9);
  for (size_t size = 1; size < 200; size += 3)
    list.push_back({"text cut to " + std::to_string(size), Bytes(text.begin(), text.begin() + long(size))});
  std::string dir = corpus_dir();
  std::vector<std::string> names;
  if (!dir.empty()) {
    if (DIR* listing = opendir(dir.c_str())) {
      while (dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      closedir(listing);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) list.push_back({name, read_file(dir + "/" + name)});
  return list;
}

TEST(StreamEnd, TheDecoderFindsTheEncodersExactEnd) {
  size_t corpus_files = 0;
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.name);
    CodecResult packed = harness_compress(input.bytes);
    ASSERT_TRUE(packed.ok);
    const Bytes& stream = packed.output;
    CodecResult alone = harness_expand(stream);
    ASSERT_TRUE(alone.ok) << alone.message;
    ASSERT_EQ(alone.output, input.bytes);
    EXPECT_EQ(coding_stream_end(run), stream.size());
    // Bytes after the end reach the decoder's register and change neither
    // the bytes restored nor the end found.
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0xB1)}) {
      Bytes followed = stream;
      followed.insert(followed.end(), 20, fill);
      CodecResult after = harness_expand(followed);
      ASSERT_TRUE(after.ok) << after.message;
      EXPECT_EQ(after.output, input.bytes);
      EXPECT_EQ(coding_stream_end(run), stream.size()) << "followed by " << int(fill);
      EXPECT_LE(run->streams.read_count, stream.size() + 2) << "the decoder reads at most 2 bytes ahead";
    }
    if (input.name.find(' ') == std::string::npos) corpus_files++;
  }
  if (!corpus_dir().empty()) {
    EXPECT_GT(corpus_files, 5u);
  }
}

}  // namespace
