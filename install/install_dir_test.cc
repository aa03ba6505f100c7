#include "install/install_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

FileId idOfPath(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

FileId idOfFd(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

// Runs the check from inside `cwd` and comes back.
std::string checkFrom(const std::string& cwd, const std::string& dir, const std::string& key) {
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0 || ::chdir(cwd.c_str()) != 0) {
    ADD_FAILURE() << "cannot enter " << cwd;
    return "";
  }
  InstallDirPlan plan;
  // As if the archive put the files below there, so that only the guard decides.
  const InstalledArchive archive{"a.zip",
                                 {{"key", EntryKind::Regular},
                                  {"sub", EntryKind::Directory},
                                  {"outside_key", EntryKind::SymbolicLink}}};
  std::string reason = checkInstallDir(dir, key, archive, plan);
  EXPECT_EQ(::fchdir(back), 0);
  ::close(back);
  return reason;
}

TEST(CheckInstallDir, ResolvesPathsBeforeDeciding) {
  TempDir t;
  // instx begins with the letters of inst: a key in it must stay allowed, which a comparison of
  // path text could get wrong.
  for (const char* d : {"work", "inst", "inst/sub", "instx"}) {
    ASSERT_EQ(::mkdir((t / d).c_str(), 0755), 0);
  }
  writeTestFile(t / "key", "k");
  // This name marks inst as an earlier installation, so its contents give no reason to refuse and
  // the cases for inst turn on the key.
  writeTestFile(t / "inst/password", "earlier");
  writeTestFile(t / "inst/key", "k");
  writeTestFile(t / "instx/key", "k");
  ASSERT_EQ(::symlink((t / "work").c_str(), (t / "work_alias").c_str()), 0);
  // key_alias lies outside with its file inside, outside_key the other way round. Both are
  // refused, since losing either the name or the file behind it would leave nothing to copy.
  ASSERT_EQ(::symlink((t / "inst/key").c_str(), (t / "key_alias").c_str()), 0);
  ASSERT_EQ(::symlink((t / "key").c_str(), (t / "inst/outside_key").c_str()), 0);

  const std::string inst = t / "inst/";
  struct Case {
    std::string dir;
    // Relative keys start at work, so ../inst/sub/../key comes to inst/key. In
    // inst/sub/missing/../../key the first ".." takes back missing and the second leaves sub,
    // which again ends at inst/key although missing does not exist.
    std::string key;
    std::string reason;  // empty: allowed
  } cases[] = {
      {inst, t / "key", ""},
      {inst, "../key", ""},
      {inst, t / "instx/key", ""},
      {t / "gone/", t / "key", ""},
      {t / "work/", t / "key",
       "refusing to remove " + (t / "work/") + ": it holds the working directory"},
      {t.path(), t / "key", "refusing to remove " + t.path() + ": it holds the working directory"},
      {t / "work_alias/", t / "key",
       "refusing to remove " + (t / "work_alias/") + ": it holds the working directory"},
      {"/", t / "key", "refusing to remove /: it is the root directory"},
      {inst, t / "inst/key",
       "refusing to remove " + inst + ": the key file's path " + (t / "inst/key") +
           " lies inside it"},
      {inst, "../inst/sub/../key",
       "refusing to remove " + inst + ": the key file's path ../inst/sub/../key lies inside it"},
      {inst, t / "key_alias",
       "refusing to remove " + inst + ": the key file " + (t / "key_alias") +
           " links to a file inside it"},
      // The name itself would go with the directory, before it is copied from.
      {inst, t / "inst/outside_key",
       "refusing to remove " + inst + ": the key file's path " + (t / "inst/outside_key") +
           " lies inside it"},
      {inst, t / "inst/missing/key",
       "refusing to remove " + inst + ": the key file's path " + (t / "inst/missing/key") +
           " lies inside it"},
      {inst, t / "inst/sub/missing/../../key",
       "refusing to remove " + inst + ": the key file's path " +
           (t / "inst/sub/missing/../../key") + " lies inside it"},
  };
  // The cases share one tree, so they rely on the check leaving it as it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " key " + c.key);
    EXPECT_EQ(checkFrom(t / "work", c.dir, c.key), c.reason);
  }
}

// What stands at dir, and what the three steps make of it.
TEST(InstallDir, ChecksRemovesAndMakes) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    const char* dir;          // below T
    const char* reason;       // of the check, {d} for T
    bool removed;             // what stood at dir is gone after the removal
    MakeOutcome outcome;
    const char* made;         // below T: the directory made or taken
    const char* kept;         // below T: a file that must survive, or ""
  };
  auto mkdirs = [](const TempDir& t, std::vector<const char*> dirs) {
    for (const char* d : dirs) ASSERT_EQ(::mkdir((t / d).c_str(), 0755), 0) << d;
  };
  const Case cases[] = {
      {"nothing there yet", [&](const TempDir&) {}, "new/parent/node/", "", false,
       MakeOutcome::Made, "new/parent/node", ""},
      {"an earlier installation",
       [&](const TempDir& t) {
         mkdirs(t, {"node", "node/chainNode"});
         writeTestFile(t / "node/chainNode/data", "old");
       },
       "node/", "", true, MakeOutcome::Made, "node", ""},
      {"empty but for Finder's file",
       [&](const TempDir& t) {
         mkdirs(t, {"node"});
         writeTestFile(t / "node/.DS_Store", "x");
       },
       "node/", "", true, MakeOutcome::Made, "node", ""},
      {"a folder of other files",
       [&](const TempDir& t) {
         mkdirs(t, {"home"});
         writeTestFile(t / "home/notes.txt", "mine");
       },
       "home/",
       "refusing to remove {d}home/: it holds notes.txt, which no installation leaves",
       false, MakeOutcome::MkdirError, "", "home/notes.txt"},
      {"a file without the trailing slash",
       [&](const TempDir& t) { writeTestFile(t / "node", "mine"); }, "node",
       "refusing to remove {d}node: it is not a directory, so not an earlier installation", false,
       MakeOutcome::MkdirError, "", "node"},
      {"the user's, but every user may write it",
       [&](const TempDir& t) {
         mkdirs(t, {"node"});
         ASSERT_EQ(::chmod((t / "node").c_str(), 0777), 0);
         writeTestFile(t / "node/password", "planted");
       },
       "node/", "", false, MakeOutcome::MkdirError, "", "node/password"},
      {"the user's link to an earlier installation",
       [&](const TempDir& t) {
         mkdirs(t, {"disk", "disk/node"});
         writeTestFile(t / "disk/node/password", "old");
         ASSERT_EQ(::symlink((t / "disk/node").c_str(), (t / "link").c_str()), 0);
       },
       "link/", "", true, MakeOutcome::Made, "disk/node", ""},
      {"a link that leads nowhere",
       [&](const TempDir& t) {
         ASSERT_EQ(::symlink((t / "nowhere/node").c_str(), (t / "link").c_str()), 0);
       },
       "link/", "", false, MakeOutcome::MkdirError, "", ""},
      {"a link loop",
       [&](const TempDir& t) {
         ASSERT_EQ(::symlink("loop", (t / "loop").c_str()), 0);
       },
       "loop/", "stat {d}loop/: too many levels of symbolic links", false,
       MakeOutcome::MkdirError, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.setup(t);
    const std::string dir = t / c.dir;
    InstallDirPlan plan;
    EXPECT_EQ(checkInstallDir(dir, t / "key", {"a.zip", {}}, plan), withDirFor(c.reason, t.path()));
    if (*c.reason) {
      EXPECT_TRUE(testPathExists(t / c.kept));
      continue;
    }
    std::string why;
    EXPECT_EQ(removeOldInstallation(plan, why), RemovalOutcome::Removed);
    EXPECT_EQ(why, "");
    if (c.removed) {
      EXPECT_FALSE(testPathExists(t / c.made)) << "the old one stays";
    }
    MadeInstallDir made = makeInstallDir(plan, t / "key");
    EXPECT_EQ(made.outcome, c.outcome);
    EXPECT_EQ(made.reason, "");
    if (*c.made) {
      ASSERT_TRUE(made.dir.valid());
      EXPECT_TRUE(idOfFd(made.dir.get()) == idOfPath(t / c.made));
      EXPECT_TRUE(idOfFd(made.place.get()) == idOfPath(t / c.made));
      EXPECT_EQ(made.namePrefix, "");
    }
    if (*c.kept) {
      EXPECT_TRUE(testPathExists(t / c.kept));
    }
    EXPECT_FALSE(testPathExists(t / "nowhere"));
  }
}

// Without its trailing "/", dir's files are named dir + NAME in the folder
// that holds dir's last component as written, a link's folder included.
TEST(InstallDir, WithoutTheTrailingSlashFilesLandBesideIt) {
  for (bool viaLink : {false, true}) {
    SCOPED_TRACE(viaLink ? "a link" : "a directory");
    TempDir t;
    ASSERT_EQ(::mkdir((t / "home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t / "disk").c_str(), 0755), 0);
    if (viaLink) {
      ASSERT_EQ(::mkdir((t / "disk/inst").c_str(), 0755), 0);
      ASSERT_EQ(::symlink((t / "disk/inst").c_str(), (t / "home/inst").c_str()), 0);
    }
    InstallDirPlan plan;
    ASSERT_EQ(checkInstallDir(t / "home/inst", t / "key", {"a.zip", {}}, plan), "");
    std::string why;
    ASSERT_EQ(removeOldInstallation(plan, why), RemovalOutcome::Removed);
    MadeInstallDir made = makeInstallDir(plan, t / "key");
    ASSERT_EQ(made.outcome, MakeOutcome::Made);
    EXPECT_TRUE(idOfFd(made.dir.get()) == idOfPath(t / (viaLink ? "disk/inst" : "home/inst")));
    EXPECT_TRUE(idOfFd(made.place.get()) == idOfPath(t / "home"));
    EXPECT_EQ(made.namePrefix, "inst");
    if (viaLink) {
      struct stat st;
      ASSERT_EQ(::lstat((t / "home/inst").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    }
  }
}

// The make judges what the path leads to now: ".." over a folder it made
// may lead into the run's own folder.
TEST(InstallDir, MakeRefusesWhereDotDotLeadsOnceMade) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "work").c_str(), 0755), 0);
  const std::string dir = t / "work/sub/../";
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::chdir((t / "work").c_str()), 0);
  InstallDirPlan plan;
  const std::string checked = checkInstallDir(dir, t / "key", {"a.zip", {}}, plan);
  MadeInstallDir made = makeInstallDir(plan, t / "key");
  EXPECT_EQ(::fchdir(back), 0);
  ::close(back);
  EXPECT_EQ(checked, "");
  EXPECT_FALSE(plan.exists);
  EXPECT_EQ(made.outcome, MakeOutcome::Refused);
  EXPECT_EQ(made.reason, "refusing to install into " + dir + ": it holds the working directory");
  EXPECT_FALSE(made.dir.valid());
}

// A file the run needs at dir's top under another name (a hard link of the
// key, of config) is found before anything is removed.
TEST(CheckInstallDir, RefusesADirThatHoldsWhatTheRunNeeds) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "node").c_str(), 0755), 0);
  writeTestFile(t / "node/startupParameter", "earlier");
  writeTestFile(t / "key", "the key");
  writeTestFile(t / "config", "{}");
  struct Case {
    const char* file;  // below T, linked as node/password
    const char* held;
  } cases[] = {{"key", "{d}key"}, {"config", "{d}config"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(::link((t / c.file).c_str(), (t / "node/password").c_str()), 0);
    InstallDirPlan plan;
    EXPECT_EQ(checkInstallDir(t / "node/", t / "key", {"a.zip", {}}, plan, {t / "config"}),
              "refusing to remove " + (t / "node/") + ": it holds " + withDirFor(c.held, t.path()));
    EXPECT_FALSE(plan.exists);
    ASSERT_EQ(::unlink((t / "node/password").c_str()), 0);
  }
  EXPECT_EQ(readTestFile(t / "node/startupParameter"), "earlier");
}

// The removal takes only the directory judged: one swapped in under its
// name after the check stays untouched, and so does the one judged.
TEST(InstallDir, RemovalLeavesAFolderSwappedInAfterTheCheck) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "node").c_str(), 0755), 0);
  writeTestFile(t / "node/password", "earlier");
  InstallDirPlan plan;
  ASSERT_EQ(checkInstallDir(t / "node/", t / "key", {"a.zip", {}}, plan), "");
  ASSERT_TRUE(plan.exists);
  ASSERT_EQ(::rename((t / "node").c_str(), (t / "judged").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "node").c_str(), 0755), 0);
  writeTestFile(t / "node/password", "another");
  std::string why;
  EXPECT_EQ(removeOldInstallation(plan, why), RemovalOutcome::Failed);
  EXPECT_EQ(readTestFile(t / "node/password"), "another");
  EXPECT_EQ(readTestFile(t / "judged/password"), "earlier");
}

// The make judges the directory it makes or takes once it is there: one
// that every user may write, or another user's, put there after the check
// (or after the removal) is not taken.
TEST(InstallDir, MakeRefusesADirectoryPutThereAfterTheCheck) {
  struct Case {
    const char* name;
    bool earlier;  // an earlier installation is there at the check, and goes
    bool theirs;   // another user's (needs root), else every user may write it
  } cases[] = {
      {"every user's, where nothing was", false, false},
      {"every user's, where the removal was", true, false},
      {"another user's, where nothing was", false, true},
      {"another user's, where the removal was", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.theirs && ::geteuid() != 0) {
      std::printf("skipped without root: %s\n", c.name);
      continue;
    }
    TempDir t;
    const std::string node = t / "node";
    if (c.earlier) {
      ASSERT_EQ(::mkdir(node.c_str(), 0755), 0);
      writeTestFile(node + "/password", "earlier");
    }
    InstallDirPlan plan;
    ASSERT_EQ(checkInstallDir(node + "/", t / "key", {"a.zip", {}}, plan), "");
    std::string why;
    ASSERT_EQ(removeOldInstallation(plan, why), RemovalOutcome::Removed);
    ASSERT_EQ(::mkdir(node.c_str(), 0755), 0);
    if (c.theirs) {
      ASSERT_EQ(::chown(node.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::chmod(node.c_str(), 0777), 0);
    }
    MadeInstallDir made = makeInstallDir(plan, t / "key");
    EXPECT_EQ(made.outcome, MakeOutcome::MkdirError);
    EXPECT_FALSE(made.dir.valid());
  }
}

}  // namespace
