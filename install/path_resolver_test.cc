/*
 * Walks real folders and links in a temporary directory T with resolvePath, then checks where the
 * walk ended, what onStep was shown and which error came back. Places are compared by file
 * identity, not by text, since links and ".." let several paths lead to one folder. onStep runs
 * between a component's look and its open, so some tests use it to rename folders at just that
 * moment. The final test walks in a child process, where a folder on the way cannot be read.
 */
#include "install/path_resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/drop_privileges.h"
#include "tests/support/temp_dir.h"

namespace {

// stat follows links, so a path ending in one gives the identity of the folder it leads to, which
// is what a finished walk holds in dirStat.
FileId idAt(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return fileIdOf(st);
}

bool acceptAll(const PathStep&) { return true; }

// T/a/b, links among them, and what a walk should make of each path.
TEST(ResolvePath, FollowsLinksAndDotDotAsTheSystemWould) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "a/b").c_str(), 0755), 0);
  writeTestFile(t / "a/f", "file");
  ASSERT_EQ(::symlink("a", (t / "rel").c_str()), 0);
  ASSERT_EQ(::symlink((t / "a/b").c_str(), (t / "abs").c_str()), 0);
  // Read from the folder that holds the link, T/a/b, so it leads to T: "a/b/up/a" must end at T/a,
  // not at T/a/b/a.
  ASSERT_EQ(::symlink("../..", (t / "a/b/up").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere/deeper", (t / "dangling").c_str()), 0);
  // Two links naming each other never end. The walk gives up after 40 of them and still returns 0,
  // with the link left over counted as one missing component named by a link.
  ASSERT_EQ(::symlink("loop2", (t / "loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (t / "loop2").c_str()), 0);

  struct Case {
    const char* path;     // below T
    const char* reached;  // below T: the deepest directory reached
    size_t missing;
    bool passedMissing;
    bool dangling;
    bool nonDirectory;
    // Empty in the rows that end at T itself, where the name is not compared.
    const char* name;  // the reached directory's name in its parent
    // Counts only links met once the last written component is reached: 1 for "abs", but 0 for
    // "rel/b/" and "dangling/node", whose link comes earlier in the path.
    size_t lastLinks;
  } cases[] = {
      {"a/b", "a/b", 0, false, false, false, "b", 0},
      {"rel/b/", "a/b", 0, false, false, false, "b", 0},
      {"abs", "a/b", 0, false, false, false, "b", 1},
      {"a/b/up/a", "a", 0, false, false, false, "a", 0},
      {"a/b/../../a/./b", "a/b", 0, false, false, false, "b", 0},
      {"a/missing/more", "a", 2, true, false, false, "a", 0},
      // Only once "missing" is made does "missing/.." lead back to a.
      {"a/missing/../b", "a/b", 0, true, false, false, "b", 0},
      {"dangling", "", 2, true, true, false, "", 1},
      {"dangling/node", "", 3, true, true, false, "", 0},
      {"loop1", "", 1, true, true, false, "", 40},
      {"a/f", "a", 1, true, false, true, "a", 0},
      {"a/f/x", "a", 2, true, false, false, "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Resolved end;
    ASSERT_EQ(resolvePath(t / c.path, ResolveOptions(), acceptAll, end), 0);
    std::string reached = t / c.reached;
    EXPECT_TRUE(fileIdOf(end.dirStat) == idAt(reached));
    EXPECT_EQ(end.missing, c.missing);
    EXPECT_EQ(end.passedMissing, c.passedMissing);
    EXPECT_EQ(end.viaDanglingLink, c.dangling);
    EXPECT_EQ(end.endsAtNonDirectory, c.nonDirectory);
    if (*c.name) {
      EXPECT_EQ(end.name, c.name);
    }
    EXPECT_EQ(end.lastLinks.size(), c.lastLinks);
  }
}

// Each link is a component of its own, and its target's components follow:
// the reasons built from these texts name what the walk really met.
TEST(ResolvePath, ShowsEachLinkAndWhereItLeads) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "a/b").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a", (t / "rel").c_str()), 0);
  ASSERT_EQ(::symlink((t / "a").c_str(), (t / "a/b/abs").c_str()), 0);
  // t.path() ends in "/". Without it T itself shortens to "T" and what lies below to "T/a"; with
  // it kept, the text for T would be shorter than the prefix and substr would throw.
  const std::string top = t.path().substr(0, t.path().size() - 1);
  auto shortly = [&](const std::string& shown) { return "T" + shown.substr(top.size()); };
  std::vector<std::string> seen;
  Resolved end;
  ASSERT_EQ(resolvePath(t / "rel/b/abs/b", ResolveOptions(),
                        [&](const PathStep& step) {
                          // The walk starts at the root, and again there for the absolute link, so
                          // the folders above T are reported too. They depend on where T lies and
                          // are left out, as is T itself, which lacks the final "/".
                          if (step.entryShown.compare(0, t.path().size(), t.path()) == 0) {
                            seen.push_back(shortly(step.entryShown) + " in " +
                                           shortly(step.parentShown));
                          }
                          return true;
                        },
                        end),
            0);
  // After a link the texts go on from its target: "rel" is shown once, then b appears as T/a/b,
  // never as T/rel/b. The second T/a comes from the absolute link "abs".
  EXPECT_EQ(seen, (std::vector<std::string>{"T/rel in T", "T/a in T", "T/a/b in T/a",
                                            "T/a/b/abs in T/a/b", "T/a in T", "T/a/b in T/a"}));
  EXPECT_TRUE(fileIdOf(end.dirStat) == idAt(t / "a/b"));
}

TEST(ResolvePath, StopsWhereTheJudgeSays) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0755), 0);
  Resolved end;
  EXPECT_EQ(resolvePath(t / "a/b",
                        ResolveOptions(),
                        [&](const PathStep& step) { return step.entryShown != t / "a"; }, end),
            kWalkStopped);
  // The length is given because a plain literal would end at the NUL and make the valid path "/a".
  // The embedded NUL must be refused, as system calls would read only the part before it.
  EXPECT_EQ(resolvePath(std::string("/a\0b", 4), ResolveOptions(), acceptAll, end), EINVAL);
}

// What is entered is what was judged: a folder renamed into the place of
// the one just looked at is refused, not walked into.
TEST(ResolvePath, RefusesAComponentReplacedAfterItsLook) {
  TempDir t;
  // b/c is there so that a walk entering the swapped folder would find "c" and return 0; only the
  // identity check can give EAGAIN.
  for (const char* d : {"a", "b", "b/c"}) ASSERT_EQ(::mkdir((t / d).c_str(), 0755), 0);
  const std::string a = t / "a";
  Resolved end;
  EXPECT_EQ(resolvePath(t / "a/c",
                        ResolveOptions(),
                        [&](const PathStep& step) {
                          // Once b has been renamed the condition is false, so a further call for
                          // the same path does not try the swap again.
                          if (step.entryShown == a && testPathExists(t / "b")) {
                            EXPECT_EQ(::rename(a.c_str(), (t / "a.old").c_str()), 0);
                            EXPECT_EQ(::rename((t / "b").c_str(), a.c_str()), 0);
                          }
                          return true;
                        },
                        end),
            EAGAIN);
}

// ".." goes back to the directory the walk came from, even when the one
// it stands in was moved elsewhere meanwhile.
TEST(ResolvePath, DotDotReturnsWhereTheWalkCameFrom) {
  TempDir t;
  // "y" exists both in T/a and in T, so a wrong step back also finds a folder and shows up only in
  // the identity compared at the end.
  for (const char* d : {"a", "a/b", "a/b/z", "a/y", "y"}) {
    ASSERT_EQ(::mkdir((t / d).c_str(), 0755), 0);
  }
  const std::string b = t / "a/b";
  const std::string moved = t / "b2";
  Resolved end;
  ASSERT_EQ(resolvePath(t / "a/b/z/../../y",
                        ResolveOptions(),
                        [&](const PathStep& step) {
                          // When z is judged, b moves from T/a to T. From then on the system's own
                          // ".." in b leads to T and would reach T/y, while the walk must return
                          // to T/a and reach T/a/y.
                          if (step.entryShown == b + "/z") {
                            EXPECT_EQ(::rename(b.c_str(), moved.c_str()), 0);
                          }
                          return true;
                        },
                        end),
            0);
  EXPECT_TRUE(fileIdOf(end.dirStat) == idAt(t / "a/y"));
}

TEST(ResolvePath, MakesWhatIsMissingButNeverThroughALink) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((t / "nowhere").c_str(), (t / "dangling").c_str()), 0);
  ResolveOptions make;
  make.makeMissing = true;
  make.mode = 0750;
  std::vector<std::string> judged;
  Resolved end;
  ASSERT_EQ(resolvePath(t / "a/new/../other/node",
                        make,
                        [&](const PathStep& step) {
                          judged.push_back(step.entry ? "there" : "missing");
                          return true;
                        },
                        end),
            0);
  EXPECT_TRUE(fileIdOf(end.dirStat) == idAt(t / "a/other/node"));
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // mkdirat applies the umask: 0750 stays 0750 under 022 but becomes 0700 under 077.
  EXPECT_EQ(testFileMode(t / "a/new"), static_cast<int>(0750 & ~mask));
  EXPECT_EQ(end.name, "node");
  // Each one is judged missing, then again once made.
  ASSERT_GE(judged.size(), 6u);
  // Only the last six are compared, the pairs for new, other and node; before them come the
  // existing folders down to T/a, whose number depends on where T lies. The ".." after new adds no
  // entry.
  EXPECT_EQ(std::vector<std::string>(judged.end() - 6, judged.end()),
            (std::vector<std::string>{"missing", "there", "missing", "there", "missing", "there"}));

  // The walk fails here, yet end still tells that a link named the missing component.
  EXPECT_EQ(resolvePath(t / "dangling/node", make, acceptAll, end), ENOENT);
  EXPECT_TRUE(end.viaDanglingLink);
  EXPECT_FALSE(testPathExists(t / "nowhere"));
  writeTestFile(t / "file", "x");
  // With makeMissing a file in the way is an error, where the plain walk of "a/f/x" above returns
  // 0 and counts two missing components.
  EXPECT_EQ(resolvePath(t / "file/node", make, acceptAll, end), ENOTDIR);
}

TEST(ResolvePath, RecordsWhereTheLastWrittenComponentLies) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "home").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "home/node").c_str()), 0);
  Resolved end;
  ASSERT_EQ(resolvePath(t / "home/node", ResolveOptions(), acceptAll, end), 0);
  // The written side describes the link, "node" in T/home, while dir and name describe the folder
  // it leads to, "real" in T.
  EXPECT_EQ(end.writtenName, "node");
  struct stat st;
  ASSERT_EQ(end.writtenParent.status(st), 0);
  EXPECT_TRUE(fileIdOf(st) == idAt(t / "home"));
  EXPECT_TRUE(fileIdOf(end.dirStat) == idAt(t / "real"));
  EXPECT_EQ(end.name, "real");
}

TEST(AncestorChain, ClimbsToTheRoot) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0755), 0);
  Resolved end;
  ASSERT_EQ(resolvePath(t / "a", ResolveOptions(), acceptAll, end), 0);
  std::vector<FileId> chain;
  ASSERT_EQ(end.dir.ancestorChain(chain), 0);
  // The chain runs from the folder itself up to and including the root, so T/a, T and "/" make
  // three at least; the check also guards the indexing below.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_TRUE(chain[0] == idAt(t / "a"));
  EXPECT_TRUE(chain[1] == idAt(t.path()));
  EXPECT_TRUE(chain.back() == idAt("/"));
}

// A folder that may be searched but not read: where looking a directory up
// needs read permission, the walk goes through it from the folder above.
TEST(ResolvePath, GoesThroughAFolderThatCannotBeRead) {
  TempDir t;
  const std::string locked = t / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((locked + "/mine").c_str(), 0755), 0);
  const bool root = ::geteuid() == 0;
  // Root is not held by permission bits, so the walk must run as another user. That user is given
  // "mine" so that it can make "node" there, and has only search permission on "locked".
  if (root) {
    ASSERT_EQ(::chown((locked + "/mine").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0711), 0);
  } else {
    ASSERT_EQ(::chmod(locked.c_str(), 0311), 0);  // its owner may search it, not read it
  }
  const std::string mine = locked + "/mine";
  ChildRun run = runChild(
      [&](std::string& text) {
        ResolveOptions make;
        make.makeMissing = true;
        Resolved end;
        int err = resolvePath(mine + "/node/", make, acceptAll, end);
        std::vector<FileId> chain;
        // The climb to the root has to pass the unreadable folder as well, not just the walk down.
        if (err == 0) err = end.dir.ancestorChain(chain);
        struct stat st;
        if (err == 0 && ::stat((mine + "/node").c_str(), &st) != 0) err = errno;
        // ESTALE stands for "ended in another folder", so that a wrong place reaches the parent as
        // a nonzero status like any other failure.
        if (err == 0 && !(fileIdOf(end.dirStat) == fileIdOf(st))) err = ESTALE;
        text = std::to_string(chain.size());
        return err;
      },
      ChildUser::Nobody);
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(run.status, 0) << "error number";
  EXPECT_NE(run.text, "0");
}

}  // namespace
