// The compressed form of real files is fixed by the format: each corpus file
// must compress to exactly the bytes an independent implementation wrote
// (golden lists: the Canterbury files for the product build and for the
// small-table build, three large Silesia files for the product build).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "model/limits.h"
#include "tests/support/golden_list.h"
#include "tests/support/harness.h"
#include "tests/support/sha256.h"

using namespace kelm;

namespace {

constexpr bool PRODUCT_BUILD = CONTEXT_CAPACITY == 131072 && CHUNK_BITS == 16;
constexpr bool SMALL_BUILD = CONTEXT_CAPACITY == 64 && CHUNK_BITS == 8;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
constexpr bool SANITIZED_BUILD = __has_feature(address_sanitizer);
#else
constexpr bool SANITIZED_BUILD = false;
#endif

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Sha256, MatchesTheStandardExamples) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(text_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks of padding.
  EXPECT_EQ(sha256_hex(text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Compresses every listed file, found in corpus_folder, and compares size
// and digest with the recorded output.
void expect_golden_outputs(const std::vector<GoldenEntry>& entries, const std::string& corpus_folder) {
  for (const GoldenEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    Bytes input = read_file(corpus_folder + "/" + entry.name);
    ASSERT_FALSE(input.empty()) << "missing corpus file";
    CodecResult packed = harness_compress(input);
    ASSERT_TRUE(packed.ok) << packed.message;
    EXPECT_EQ(packed.output.size(), entry.size);
    EXPECT_EQ(sha256_hex(packed.output), entry.sha256);
  }
}

bool is_folder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(Golden, CorpusCompressesToTheIndependentOutputs) {
  const char* list = PRODUCT_BUILD ? "canterbury.sha256"
                     : SMALL_BUILD ? "canterbury-capacity64-chunkbits8.sha256"
                                   : nullptr;
  if (list == nullptr) GTEST_SKIP() << "no golden list for this table size and chunk size";
  if (golden_dir().empty() || corpus_dir().empty()) GTEST_SKIP() << "no corpus or golden lists in this clone";
  std::vector<GoldenEntry> entries = read_golden(golden_dir() + "/" + list);
  ASSERT_FALSE(entries.empty()) << "cannot read " << list;
  expect_golden_outputs(entries, corpus_dir());
}

// 21.7 MB on which the product table recycles its records millions of times,
// far more than on the Canterbury files.
TEST(Golden, LargeFilesCompressToTheIndependentOutputs) {
  if (!PRODUCT_BUILD) GTEST_SKIP() << "the large-file list holds outputs of the product table only";
  // The Release build of the same code pins these bytes. Under the
  // sanitizers they would take minutes, and a full product table is already
  // recycled there by the round trip of a random megabyte.
  if (SANITIZED_BUILD) GTEST_SKIP() << "large files are checked in the Release build, not under the sanitizers";
  const std::string folder = std::string(KELM_SHARED_DIR) + "/corpus/silesia";
  std::vector<GoldenEntry> entries;
  if (!golden_dir().empty()) entries = read_golden(golden_dir() + "/silesia.sha256");
  if (entries.empty() || !is_folder(folder)) GTEST_SKIP() << "no large-file corpus or list in this clone";
  expect_golden_outputs(entries, folder);
}

Bytes period3(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = "xyz"[i % 3];
  return bytes;
}

// Outputs of this code for generated inputs, recorded when the corpus
// matched both golden lists. They guard the format against an unnoticed
// change on inputs that every clone has, also one without the corpus.
struct Pinned {
  const char* name;
  Bytes input;
  size_t product_size;
  const char* product_sha256;
  size_t small_size;
  const char* small_sha256;
};

TEST(Golden, GeneratedInputsKeepTheirRecordedOutputs) {
  if (!PRODUCT_BUILD && !SMALL_BUILD) GTEST_SKIP() << "outputs recorded only for the product and small builds";
  const Pinned pinned[] = {
      {"text 100000, seed 1", make_text(100000, 1),  //
       24691, "acaf3dec98e4a7248bcfd9a6207e01120a55e1d726f19c4bc1c193a04ec36464",  //
       41077, "71bac65714b2658a0c1f1ed2bcdd54a7cf45f84b41bf7fc9054242694ffdb0fb"},
      {"random 20000, seed 2", make_random(20000, 2),  //
       20133, "cffcdffe698868bd42ac46494cdcac50b299fee12dab42db3c5290f525c6be28",  //
       20115, "28114bb3c424b70b78c3cf96087c0d845e69588b3651d3192c8127f52541ac63"},
      // Four contexts in all: the table size makes no difference here.
      {"period 3, 30000", period3(30000),  //
       32, "387c7500a32ede9b5720959a4c41e86ea55e2e22c8530e004a5fce115292d117",  //
       32, "387c7500a32ede9b5720959a4c41e86ea55e2e22c8530e004a5fce115292d117"},
  };
  for (const Pinned& p : pinned) {
    SCOPED_TRACE(p.name);
    CodecResult packed = harness_compress(p.input);
    ASSERT_TRUE(packed.ok) << packed.message;
    EXPECT_EQ(packed.output.size(), PRODUCT_BUILD ? p.product_size : p.small_size);
    EXPECT_EQ(sha256_hex(packed.output), PRODUCT_BUILD ? p.product_sha256 : p.small_sha256);
  }
}

}  // namespace
