/*
 * Sends generated text through compressor and expander in one process, once uncapped and once
 * under too small a cap.
 */
#include <gtest/gtest.h>

#include "tests/support/harness.h"

TEST(Harness, RoundTripsTextInProcess) {
  Bytes input = make_text(20000, 1);
  CodecResult packed = harness_compress(input);
  ASSERT_TRUE(packed.ok) << packed.message;
  CodecResult restored = harness_expand(packed.output);
  ASSERT_TRUE(restored.ok) << restored.message;
  EXPECT_EQ(restored.output, input);
  // Equal bytes alone would also pass for a coder that merely stored its input.
  EXPECT_LT(packed.output.size(), input.size() / 2);
}

TEST(Harness, ReportsTheCapAsAFatalError) {
  Bytes input = make_text(5000, 2);
  CodecResult packed = harness_compress(input);
  // 1000 is below the 5000 bytes to restore, so the expander must hit the cap.
  CodecResult restored = harness_expand(packed.output, 1000);
  EXPECT_FALSE(restored.ok);
  EXPECT_EQ(restored.message, "Error writing output\n");
}
