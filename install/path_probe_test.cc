#include "install/path_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/drop_privileges.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;

TEST(PathExists, TellsPresenceAbsenceAndFailure) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0755), 0);
  writeTestFile(t / "file", "x");
  ASSERT_EQ(::symlink("nowhere", (t / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (t / "linked").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (t / "loop").c_str()), 0);
  const std::string nul = t / "dir"s + '\0' + "x";
  struct Case {
    std::string path;
    bool exists;
    std::string error;
  } cases[] = {
      {t / "dir", true, ""},
      {t / "dir/", true, ""},
      {t / "file", true, ""},
      {t / "linked", true, ""},
      {t / "missing", false, ""},
      {t / "missing/below", false, ""},
      {"", false, ""},
      {t / "dangling", false, ""},
      {t / "file/x", false, "stat " + (t / "file/x") + ": not a directory"},
      {t / "loop", false, "stat " + (t / "loop") + ": too many levels of symbolic links"},
      {nul, false, "stat " + nul + ": invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathProbe probe = PathExists(c.path);
    EXPECT_EQ(probe.exists, c.exists);
    EXPECT_EQ(probe.error.failed() ? probe.error.text() : "", c.error);
  }
}

TEST(PathExists, ParentWithoutSearchPermissionIsAnError) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "locked").c_str(), 0755), 0);
  writeTestFile(t / "locked/file", "x");
  ASSERT_EQ(::chmod((t / "locked").c_str(), 0), 0);
  ChildRun r = runChild(
      [&](std::string& text) {
        PathProbe probe = PathExists(t / "locked/file");
        text = probe.error.text();
        return probe.exists ? 1 : 0;
      },
      ChildUser::Nobody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "stat " + (t / "locked/file") + ": permission denied");
}

}  // namespace
