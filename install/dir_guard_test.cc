/*
 * Checks which directories may be removed by building a small tree of directories, key files and
 * links, then asking the guard about one directory and key pair after another. Each question is
 * asked from inside the work directory, because the answer depends on the working directory and on
 * relative paths. The guard only looks and deletes nothing, so the cases can share one tree.
 */
#include "install/dir_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Runs the guard from inside `cwd` and comes back.
bool guardFrom(const std::string& cwd, const std::string& dir, const std::string& key,
               std::string& reason) {
  // Held as a descriptor, so the way back needs no path.
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0 || ::chdir(cwd.c_str()) != 0) {
    ADD_FAILURE() << "cannot enter " << cwd;
    return true;
  }
  bool allowed = mayRemoveInstallDir(dir, key, reason);
  // An EXPECT, since ASSERT cannot be used in a function that returns a value; the close below
  // still runs.
  EXPECT_EQ(::fchdir(back), 0);
  ::close(back);
  return allowed;
}

TEST(MayRemoveInstallDir, ResolvesPathsBeforeDeciding) {
  TempDir t;
  // Parents come before children, as mkdir makes one level. "instx" begins with the text "inst"
  // but must not count as inside it.
  for (const char* d : {"work", "inst", "inst/sub", "instx"}) {
    ASSERT_EQ(::mkdir((t / d).c_str(), 0755), 0);
  }
  writeTestFile(t / "key", "k");
  writeTestFile(t / "inst/key", "k");
  writeTestFile(t / "instx/key", "k");
  ASSERT_EQ(::symlink((t / "work").c_str(), (t / "work_alias").c_str()), 0);
  // Name outside inst, target inside; outside_key below is the reverse, and both must be refused.
  ASSERT_EQ(::symlink((t / "inst/key").c_str(), (t / "key_alias").c_str()), 0);
  ASSERT_EQ(::symlink((t / "key").c_str(), (t / "inst/outside_key").c_str()), 0);

  // From here "../inst/" is inst. In "inst/sub/missing/../../key" the first ".." cancels "missing"
  // and the second leaves sub, so the key's name lies in inst.
  const std::string work = t / "work";
  struct Case {
    std::string dir;
    std::string key;
    std::string reason;  // empty: allowed
  } cases[] = {
      {t / "inst/", t / "key", ""},
      {"../inst/", "../key", ""},
      {t / "inst/", t / "instx/key", ""},
      {t / "work/", t / "key",
       "refusing to remove " + (t / "work/") + ": it holds the working directory"},
      {t.path(), t / "key", "refusing to remove " + t.path() + ": it holds the working directory"},
      {t / "work_alias/", t / "key",
       "refusing to remove " + (t / "work_alias/") + ": it holds the working directory"},
      {t / "inst/", t / "inst/key",
       "refusing to remove " + (t / "inst/") + ": the key file's path " + (t / "inst/key") +
           " lies inside it"},
      {"../inst/", "../inst/sub/../key",
       "refusing to remove ../inst/: the key file's path ../inst/sub/../key lies inside it"},
      {t / "inst/", t / "key_alias",
       "refusing to remove " + (t / "inst/") + ": the key file " + (t / "key_alias") +
           " links to a file inside it"},
      // The name itself would go with the directory, before it is copied from.
      {t / "inst/", t / "inst/outside_key",
       "refusing to remove " + (t / "inst/") + ": the key file's path " + (t / "inst/outside_key") +
           " lies inside it"},
      {t / "inst/", t / "inst/missing/key",
       "refusing to remove " + (t / "inst/") + ": the key file's path " + (t / "inst/missing/key") +
           " lies inside it"},
      {t / "inst/", t / "inst/sub/missing/../../key",
       "refusing to remove " + (t / "inst/") + ": the key file's path " +
           (t / "inst/sub/missing/../../key") + " lies inside it"},
      {t / "gone/", t / "key",
       "refusing to remove " + (t / "gone/") +
           ": cannot resolve its path: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " key " + c.key);
    // Allowed cases expect an empty reason, so this also proves that old text is cleared.
    std::string reason = "stale";
    EXPECT_EQ(guardFrom(work, c.dir, c.key, reason), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
