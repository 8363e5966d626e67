// Replays every input kept in fuzz/regressions/: inputs that once broke the
// codec under the fuzzers, and inputs the fuzzers found that reach each way
// a damaged file can end. Each one is expanded as if it were a compressed
// file, and must end exactly as recorded for this build, and it is
// compressed and expanded back as if it were a plain file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/expansion_bound.h"
#include "model/coding.h"
#include "model/limits.h"
#include "tests/support/harness.h"
#include "tests/support/sha256.h"

using namespace kelm;

namespace {

const std::string REGRESSIONS = std::string(KELM_SOURCE_DIR) + "/fuzz/regressions";

std::vector<std::string> kept_inputs() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(REGRESSIONS.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The builds with recorded outcomes: the product table, and the table of 64
// records with 256-byte chunks in which the small_table_ inputs were found.
// A build with other sizes only checks that each input ends safely.
enum Build { PRODUCT = 1, SMALL = 2 };

int this_build() {
  if (CONTEXT_CAPACITY == 131072 && CHUNK_BITS == 16) return PRODUCT;
  if (CONTEXT_CAPACITY == 64 && CHUNK_BITS == 8) return SMALL;
  return 0;
}

// How each input ends when expanded: the message ("" for a normal end) and
// what it restores. These restore long runs of one or two byte values and
// end alike in both builds; an input that ends otherwise in one build gets
// a row per build.
struct Outcome {
  const char* name;
  int builds;
  const char* message;
  size_t size;
  const char* sha256;
};

const Outcome OUTCOMES[] = {
    // Two bytes 0xF0, then a found decision in a context whose symbols were
    // all escaped from.
    {"all_excluded_after_2_bytes", PRODUCT | SMALL, "Damaged input file\n", 2,
     "4022c8c46927f4e9cef1e0150baf157293047211dad73fa04937a7578a8801ca"},
    // 172280 zero bytes out of 130, then all excluded.
    {"near_bound_130_bytes", PRODUCT | SMALL, "Damaged input file\n", 172280,
     "8ac9a2606c3e731a99f12d86a3a56d75bae4c4cf447b7d28a1a72c875484798c"},
    // Two bytes, after which the decoder has read 17 bits past the end.
    {"past_end_2_bytes", PRODUCT | SMALL, "Damaged input file\n", 2,
     "398f9e3d98c5d82884d7ab24e4ec6746930fadba8ec05083fd0708b93cfa9af1"},
    // Fourteen bytes 0x9D, then all excluded.
    {"small_table_all_excluded", PRODUCT | SMALL, "Damaged input file\n", 14,
     "8a57a1f4f0748af39a5aaa5b7f711a41a5abd310aa593e8bfe974aaa9a90366b"},
    // 168076 bytes out of 127, after which the decoder has read 20 bits past
    // the end.
    {"small_table_near_bound_past_end", PRODUCT | SMALL, "Damaged input file\n", 168076,
     "8081fdbdf3e8e4b7437ef4d37052ef4510712d7b77a02e7160d18d97e3dc41df"},
};

const Outcome* recorded_outcome(const std::string& name) {
  for (const Outcome& outcome : OUTCOMES) {
    if (name == outcome.name && (outcome.builds & this_build()) != 0) return &outcome;
  }
  return nullptr;
}

TEST(FuzzRegressions, KeptInputsEndAsRecordedAndRoundTrip) {
  std::vector<std::string> names = kept_inputs();
  ASSERT_FALSE(names.empty()) << "nothing in " << REGRESSIONS;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Bytes bytes = read_file(REGRESSIONS + "/" + name);

    size_t bound = expansion_bound(bytes.size());
    CodecResult expanded = harness_expand(bytes, bound + 1);
    EXPECT_TRUE(expanded.ok || expanded.message == DAMAGED_INPUT_MESSAGE)
        << "expansion ended with \"" << expanded.message << "\"";
    EXPECT_LE(expanded.output.size(), bound);
    if (const Outcome* outcome = recorded_outcome(name)) {
      EXPECT_EQ(expanded.ok, outcome->message[0] == '\0');
      EXPECT_EQ(expanded.message, outcome->message);
      EXPECT_EQ(expanded.output.size(), outcome->size);
      EXPECT_EQ(sha256_hex(expanded.output), outcome->sha256);
    } else if (this_build() != 0) {
      ADD_FAILURE() << "no outcome recorded for this build";
    }

    CodecResult packed = harness_compress(bytes);
    ASSERT_TRUE(packed.ok) << packed.message;
    CodecResult restored = harness_expand(packed.output, bytes.size() + 1);
    EXPECT_TRUE(restored.ok) << restored.message;
    EXPECT_EQ(restored.output, bytes);
  }
  // An outcome whose input was renamed or removed would go unchecked.
  for (const Outcome& outcome : OUTCOMES) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), outcome.name) != names.end())
        << outcome.name << " is not in " << REGRESSIONS;
  }
}

}  // namespace
