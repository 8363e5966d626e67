// Replays every input kept in fuzz/regressions/: inputs that once broke the
// codec under the fuzzers, and inputs the fuzzers found that reach each way
// a damaged file can end. Each one is expanded as if it were a compressed
// file, and compressed and expanded back as if it were a plain file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/expansion_bound.h"
#include "model/coding.h"
#include "tests/support/harness.h"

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

TEST(FuzzRegressions, KeptInputsExpandSafelyAndRoundTrip) {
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

    CodecResult packed = harness_compress(bytes);
    ASSERT_TRUE(packed.ok) << packed.message;
    CodecResult restored = harness_expand(packed.output, bytes.size() + 1);
    EXPECT_TRUE(restored.ok) << restored.message;
    EXPECT_EQ(restored.output, bytes);
  }
}

}  // namespace
