// Generated inputs of every kind (words, long copies, runs, random bytes,
// small alphabets, periods; 0 to 70,000 bytes) must compress to the bytes an
// independent implementation wrote for this build's table and chunk sizes,
// and restore. In the small tables nearly every byte evicts a context, often
// the parent of the one being made: paths the corpus files never reach.
// The inputs come from the shared tool that made the lists, by case number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model/limits.h"
#include "tests/support/golden_list.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"
#include "tests/support/sha256.h"

using namespace kelm;

namespace {

// The list for this build's sizes: the product's, or one of a test build's.
std::string independent_list_name() {
  if (CONTEXT_CAPACITY == 131072 && CHUNK_BITS == 16) return "generated.sha256";
  return "generated-capacity" + std::to_string(CONTEXT_CAPACITY) + "-chunkbits" + std::to_string(CHUNK_BITS) +
         ".sha256";
}

const std::string PYTHON = KELM_PYTHON3;
const std::string GENERATOR = std::string(KELM_SHARED_DIR) + "/tools/gen_inputs.py";

// One interpreter writes every case into the folder, with the tool's own
// generate(): one process per case would take most of the test's time.
const char* const BATCH = R"(import sys
sys.path.insert(0, sys.argv[1])
from gen_inputs import generate
for case in range(int(sys.argv[3])):
    with open("%s/case-%d" % (sys.argv[2], case), "wb") as f:
        f.write(generate(case))
)";

class IndependentOutputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    if (PYTHON.empty() || access(PYTHON.c_str(), X_OK) != 0) {
      skip_ = "no python3 to make the inputs (the build looked for one when it was configured)";
    } else if (golden_dir().empty() || !file_exists(GENERATOR)) {
      skip_ = "no shared golden lists or input generator in this clone";
    } else {
      list_ = read_golden(golden_dir() + "/" + independent_list_name());
      if (list_.empty()) skip_ = "no independent list for this table and chunk size: " + independent_list_name();
    }
    if (!skip_.empty() || !folder_->ok()) return;
    std::string tools = GENERATOR.substr(0, GENERATOR.rfind('/'));
    made_ = run_process(PYTHON, {PYTHON, "-c", BATCH, tools, folder_->path(), std::to_string(list_.size())}, "", 120);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(folder_->ok());
    ASSERT_TRUE(made_.exited && made_.status == 0) << "generating the inputs failed: " << made_.err;
  }

  static std::string input_path(const std::string& name) { return folder_->file(name); }

  static inline TempDir* folder_ = nullptr;
  static inline std::string skip_;
  static inline std::vector<GoldenEntry> list_;
  static inline ProcessResult made_;
};

// The batch must give what the tool's command gives, case by case: the lists
// were made from the command's files.
TEST_F(IndependentOutputs, TheBatchWritesWhatTheCaseCommandWrites) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Empty, the shortest non-empty ones and the longest kind, and the last.
  for (int index : {0, 1, 3, 8, int(list_.size()) - 1}) {
    const std::string name = list_[size_t(index)].name;
    SCOPED_TRACE(name);
    const std::string one = dir.file(name);
    ProcessResult made = run_process(PYTHON, {PYTHON, GENERATOR, name.substr(sizeof "case-" - 1), one});
    ASSERT_TRUE(made.exited && made.status == 0) << made.err;
    ASSERT_TRUE(file_exists(input_path(name)));
    EXPECT_TRUE(read_file(one) == read_file(input_path(name)));
  }
}

TEST_F(IndependentOutputs, GeneratedInputsCompressToTheIndependentOutputsAndRestore) {
  std::vector<std::string> differ;
  std::vector<std::string> restore_fails;
  for (const GoldenEntry& entry : list_) {
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(file_exists(input_path(entry.name))) << "the generator wrote no " << entry.name;
    const Bytes input = read_file(input_path(entry.name));
    CodecResult packed = harness_compress(input);
    ASSERT_TRUE(packed.ok) << packed.message;
    if (packed.output.size() != entry.size || sha256_hex(packed.output) != entry.sha256) differ.push_back(entry.name);
    CodecResult restored = harness_expand(packed.output);
    if (!restored.ok || restored.output != input) restore_fails.push_back(entry.name);
  }
  auto some = [](const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < 12; i++) text += " " + names[i];
    return text + (names.size() > 12 ? " ..." : "");
  };
  EXPECT_TRUE(differ.empty()) << differ.size() << " of " << list_.size() << " differ from "
                              << independent_list_name() << ":" << some(differ);
  EXPECT_TRUE(restore_fails.empty()) << restore_fails.size() << " do not restore:" << some(restore_fails);
}

}  // namespace
