// The names an output is written under before it takes its own: each
// program's pattern, and where a long name is cut or refused; and the end
// of a complete output that cannot take its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "programs/output.h"
#include "tests/support/harness.h"
#include "tests/support/process.h"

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

// Each step of klm's finish may fail: the name taken during the run (a file
// there that is not to be replaced), or the mode, the times or the close
// refused. The output is then gone at once, not left to the end of the
// program, and its mark cleared; what took the name stays as it was.
TEST(Output, AFinishThatFailsLeavesNoTemporaryBehind) {
  enum Failure { NAME_TAKEN, NO_DESCRIPTOR, BAD_TIMES };
  const struct {
    const char* what;
    Failure failure;
    int error;
  } cases[] = {
      {"the name taken since it was checked", NAME_TAKEN, EEXIST},
      {"fchmod, futimens and close on a descriptor that is gone", NO_DESCRIPTOR, EBADF},
      {"futimens refusing the times", BAD_TIMES, EINVAL},
  };
  const int SLOT = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("source"), make_text(1000, 1)));
    struct stat source;
    ASSERT_EQ(stat(dir.file("source").c_str(), &source), 0);
    Output out;
    ASSERT_EQ(output_create_temporary(&out, dir.file("out"), OUTPUT_HIDDEN, SLOT), 0);
    ASSERT_TRUE(unfinished_marked(SLOT));
    ASSERT_EQ(output_write(&out, "data", 4), 0);
    ASSERT_EQ(leftovers(dir.path()).size(), 1u);
    const Bytes taken = make_text(300, 2);
    int gone = -1;
    if (c.failure == NAME_TAKEN) {
      ASSERT_TRUE(write_file(dir.file("out"), taken));
    }
    if (c.failure == NO_DESCRIPTOR) {
      // A number just closed: nothing opens a file before the finish uses it.
      gone = out.fd;
      out.fd = dup(gone);
      ASSERT_GE(out.fd, 0);
      close(out.fd);
    }
    if (c.failure == BAD_TIMES) source.st_mtim.tv_nsec = 1000000000;
    const OutputFinish how{false, false, false, 022};
    EXPECT_EQ(output_finish(&out, &source, how), c.error);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_FALSE(unfinished_marked(SLOT));
    EXPECT_EQ(out.slot, -1);
    EXPECT_EQ(out.fd, -1);
    if (c.failure == NAME_TAKEN) {
      EXPECT_TRUE(read_file(dir.file("out")) == taken);
    } else {
      EXPECT_FALSE(file_exists(dir.file("out")));
    }
    if (gone >= 0) close(gone);
  }
}

}  // namespace
