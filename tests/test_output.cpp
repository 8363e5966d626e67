// The names an output is written under before it takes its own: each
// program's pattern, and where a long name is cut or refused.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "programs/output.h"

namespace {

TEST(Output, TemporaryNamesLieBesideTheTargetInEachProgramsPattern) {
  const std::string long_name(250, 'a');
  const std::string too_long = std::string(PATH_MAX - 10, 'd') + "/" + "f";
  const struct {
    const char* what;
    std::string target;
    OutputTemporary style;
    std::string name;  // "" when none can be made
    size_t name_max = 255;
  } cases[] = {
      {"Kelm's, in a folder", "dir/out", OUTPUT_BESIDE, "dir/out.XXXXXX"},
      {"Kelm's, a bare name", "out", OUTPUT_BESIDE, "out.XXXXXX"},
      {"Kelm's, a long name cut to 200 bytes", "/d/" + long_name, OUTPUT_BESIDE,
       "/d/" + long_name.substr(0, 200) + ".XXXXXX"},
      {"klm's, hidden in the folder", "dir/f.klm", OUTPUT_HIDDEN, "dir/.f.klm.XXXXXX"},
      {"klm's, a bare name in the current folder", "f.klm", OUTPUT_HIDDEN, "./.f.klm.XXXXXX"},
      {"klm's, at the root", "/f", OUTPUT_HIDDEN, "//.f.XXXXXX"},
      {"klm's, a long name kept whole where the folder takes it", "d/" + long_name, OUTPUT_HIDDEN,
       "d/." + long_name + ".XXXXXX", 4096},
      {"klm's, refused past the longest path", too_long, OUTPUT_HIDDEN, ""},
      {"klm's, a name the folder takes just whole", "d/" + std::string(247, 'b'), OUTPUT_HIDDEN,
       "d/." + std::string(247, 'b') + ".XXXXXX"},
      {"klm's, cut to the folder's longest name", "d/" + std::string(248, 'b'), OUTPUT_HIDDEN,
       "d/." + std::string(247, 'b') + ".XXXXXX"},
      {"klm's, cut to a short longest name", "d/abcdefghij", OUTPUT_HIDDEN, "d/.abcd.XXXXXX", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(output_temporary_name(c.target, c.style, c.name_max), c.name) << c.what;
}

}  // namespace
