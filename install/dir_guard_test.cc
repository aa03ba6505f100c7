#include "install/dir_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

TEST(MayRemoveResolved, RefusesRootWorkingDirectoryAndKeyHolders) {
  struct Case {
    const char* dir;
    const char* cwd;
    const char* key;
    const char* reason;  // empty: allowed
  } cases[] = {
      {"/", "/home/u", "/home/u/key", "refusing to remove /: it is the root directory"},
      {"/t/a", "/t/a", "/k/key", "refusing to remove /t/a: it holds the working directory"},
      {"/t/a", "/t/a/", "/k/key", "refusing to remove /t/a: it holds the working directory"},
      {"/t", "/t/a/b", "/k/key", "refusing to remove /t: it holds the working directory"},
      {"/t/a", "/w", "/t/a/key", "refusing to remove /t/a: it holds the key file /t/a/key"},
      {"/t/a", "/w", "/t/a/s/key", "refusing to remove /t/a: it holds the key file /t/a/s/key"},
      {"/t/a", "/t/ab", "/t/ab/key", ""},
      {"/t/ab", "/t/a", "/t/a/key", ""},
      {"/t/a", "/t", "/t/key", ""},
      {"/t/a", "/w", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " cwd " + c.cwd + " key " + c.key);
    std::string reason = "stale";
    EXPECT_EQ(mayRemoveResolved(c.dir, c.cwd, c.key, reason), !*c.reason);
    EXPECT_EQ(reason, c.reason);
  }
}

// Runs the guard from inside `cwd` and comes back.
bool guardFrom(const std::string& cwd, const std::string& dir, const std::string& key,
               std::string& reason) {
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0 || ::chdir(cwd.c_str()) != 0) {
    ADD_FAILURE() << "cannot enter " << cwd;
    return true;
  }
  bool allowed = mayRemoveInstallDir(dir, key, reason);
  EXPECT_EQ(::fchdir(back), 0);
  ::close(back);
  return allowed;
}

TEST(MayRemoveInstallDir, ResolvesPathsBeforeDeciding) {
  TempDir t;
  for (const char* d : {"work", "inst", "inst/sub", "instx"}) {
    ASSERT_EQ(::mkdir((t / d).c_str(), 0755), 0);
  }
  writeTestFile(t / "key", "k");
  writeTestFile(t / "inst/key", "k");
  writeTestFile(t / "instx/key", "k");
  ASSERT_EQ(::symlink((t / "work").c_str(), (t / "work_alias").c_str()), 0);
  ASSERT_EQ(::symlink((t / "inst/key").c_str(), (t / "key_alias").c_str()), 0);
  ASSERT_EQ(::symlink((t / "key").c_str(), (t / "inst/outside_key").c_str()), 0);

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
       "refusing to remove " + (t / "inst/") + ": it holds the key file " + (t / "inst/key")},
      {"../inst/", "../inst/sub/../key",
       "refusing to remove ../inst/: it holds the key file ../inst/sub/../key"},
      {t / "inst/", t / "key_alias",
       "refusing to remove " + (t / "inst/") + ": it holds the key file " + (t / "key_alias")},
      // The name itself would go with the directory, before it is copied from.
      {t / "inst/", t / "inst/outside_key",
       "refusing to remove " + (t / "inst/") + ": it holds the key file " +
           (t / "inst/outside_key")},
      {t / "inst/", t / "inst/missing/key",
       "refusing to remove " + (t / "inst/") + ": it holds the key file " +
           (t / "inst/missing/key")},
      {t / "inst/", t / "inst/sub/missing/../../key",
       "refusing to remove " + (t / "inst/") + ": it holds the key file " +
           (t / "inst/sub/missing/../../key")},
      {t / "gone/", t / "key",
       "refusing to remove " + (t / "gone/") +
           ": cannot resolve its path: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " key " + c.key);
    std::string reason = "stale";
    EXPECT_EQ(guardFrom(work, c.dir, c.key, reason), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
