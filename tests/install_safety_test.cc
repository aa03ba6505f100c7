// Mistakes the rest of the suite would let through: the password written
// into what a failed removal left behind, the first line held back while
// the old installation goes, the folders on the way to a dir reached
// through ".." or a link left unjudged.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include "common/sys_file.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Root's earlier installation stays, emptied, and is used again; run as
// another user, the emptying fails and so does every write into it. What
// stood at "password" must not receive the new one, not by its old inode
// and not through a link (which no installation leaves: it is refused
// before anything is touched).
TEST(FailedRemoval, WhatItLeavesAtThePasswordNeverGetsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave files the user cannot remove";
  struct Case {
    const char* what;
    std::function<void(const Release&)> leave;  // at dir + "password", as the user's
    const char* refusal;                        // or the removal's lines
  };
  const Case cases[] = {
      {"an old password others may read",
       [](const Release& rel) {
         writeTestFile(rel.dir + "password", "old secret", 0644);
         ASSERT_EQ(::chown((rel.dir + "password").c_str(), kNobody, kNobody), 0);
       },
       nullptr},
      {"a link to a file the user may write",
       [](const Release& rel) {
         ASSERT_EQ(::symlink((rel.t / "victim").c_str(),
                             (rel.dir + "password").c_str()),
                   0);
         ASSERT_EQ(::lchown((rel.dir + "password").c_str(), kNobody, kNobody), 0);
       },
       "password is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release rel;
    writeTestFile(rel.t / "victim", "the victim's", 0644);
    ASSERT_EQ(::chown((rel.t / "victim").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::mkdir(rel.dir.c_str(), 0755), 0);
    writeTestFile(rel.dir + "startupParameter", "earlier");
    c.leave(rel);
    // The key must be readable to that user: it is judged before the removal.
    ASSERT_EQ(::chown(rel.key.c_str(), kNobody, kNobody), 0);
    rel.options.dropToUid = kNobody;

    const RunResult r = rel.install();
    if (c.refusal) {
      EXPECT_EQ(r.out, installerOutput({"get dir error![refusing to remove " + rel.dir + ": " +
                                        c.refusal + "]"}));
    } else {
      EXPECT_EQ(r.out, installerOutput({"Remove pilvaxNetwork error!", "Password write failed"}));
    }
    EXPECT_EQ(readTestFile(rel.t / "victim"), "the victim's");
    struct stat st;
    ASSERT_EQ(::lstat((rel.dir + "password").c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(readTestFile(rel.dir + "password"), "old secret");
    }
  }
}

// The user's earlier installation, which the user cannot wholly remove: the
// run goes on in what is left only when that is the user's alone. Else the
// node's init would run in a chainNode that others may write.
TEST(FailedRemoval, GoesOnOnlyWhenWhatIsLeftIsTheUsersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave files the user cannot remove";
  constexpr uid_t kOther = kNobody - 1;
  struct Case {
    const char* what;
    mode_t chainNode;
    uid_t stuckOwner;  // of chainNode/stuck, which holds a file and is 0555
    std::string left;  // what the refusal names, {d} for dir; "" when the run goes on
  } cases[] = {
      {"another user's folder in it", 0777, kOther,
       "{d}chainNode/stuck/f, which" + notTheRunners(kOther, kNobody)},
      {"the user's own, in a chainNode others may write", 0777, kNobody,
       "{d}chainNode, which is writable by other users"},
      {"the user's own alone", 0755, kNobody, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release rel;
    ASSERT_EQ(::chown(rel.t.path().c_str(), kNobody, kNobody), 0);  // for the node's record
    ASSERT_EQ(::chown(rel.key.c_str(), kNobody, kNobody), 0);
    const std::string stuck = rel.dir + "chainNode/stuck";
    for (const std::string& d : {rel.dir, rel.dir + "chainNode", stuck}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
      ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
    }
    writeTestFile(rel.dir + "startupParameter", "earlier");
    writeTestFile(stuck + "/f", "earlier");
    for (const std::string& f : {rel.dir + "startupParameter", stuck + "/f"}) {
      ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chown(stuck.c_str(), c.stuckOwner, c.stuckOwner), 0);
    ASSERT_EQ(::chown((stuck + "/f").c_str(), c.stuckOwner, c.stuckOwner), 0);
    ASSERT_EQ(::chmod(stuck.c_str(), 0555), 0);
    ASSERT_EQ(::chmod((rel.dir + "chainNode").c_str(), c.chainNode), 0);
    rel.options.dropToUid = kNobody;

    const RunResult r = rel.install();
    ::chmod(stuck.c_str(), 0755);
    std::vector<std::string> expected = rel.success();
    expected.insert(expected.begin() + 1, "Remove pilvaxNetwork error!");
    if (!c.left.empty()) {
      expected = installerLines(
          {"Remove pilvaxNetwork error!", "get dir error![refusing to install into " + rel.dir +
                                              ": the removal left " +
                                              withDirFor(c.left, rel.dir) + "]"});
      EXPECT_FALSE(testPathExists(rel.dir + "password"));
      EXPECT_FALSE(testPathExists(rel.record + ".init"));
    }
    EXPECT_EQ(outputLines(r.out), expected);
    EXPECT_FALSE(testPathExists(rel.dir + "startupParameter") &&
                 readTestFile(rel.dir + "startupParameter") == "earlier");
  }
}

// The operator sees that the run has begun before an old installation,
// however large, is deleted: the line is written out, not held in a buffer,
// before the first entry goes. The two are ordered by the system itself:
// once the deletion of an entry is reported, a line written before it
// waits in the pipe.
TEST(FirstLine, IsOutBeforeTheOldInstallationGoes) {
#ifndef __linux__
  GTEST_SKIP() << "watches the deletion with inotify";
#else
  Release rel;
  ASSERT_EQ(::mkdir(rel.dir.c_str(), 0755), 0);
  writeTestFile(rel.dir + "startupParameter", "earlier");
  const std::string chainNode = rel.dir + "chainNode/";
  ASSERT_EQ(::mkdir(chainNode.c_str(), 0755), 0);
  // Enough that the deletion still runs when the test looks.
  for (int i = 0; i < 3000; ++i) writeTestFile(chainNode + "block-" + std::to_string(i), "");
  Fd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), rel.dir.c_str(), IN_DELETE), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), chainNode.c_str(), IN_DELETE), 0);

  StartedProgram installer;
  ASSERT_TRUE(startProgram(installerPath(), rel.runOptions(), installer));
  pollfd deleted{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&deleted, 1, 60 * 1000), 1) << "nothing of the old installation was deleted";
  int waiting = 0;
  ASSERT_EQ(::ioctl(installer.out.get(), FIONREAD, &waiting), 0);
  EXPECT_GE(waiting, static_cast<int>(sizeof "Please wait while installing"))
      << "the deletion began before the first line was written";

  const RunResult r = collectOutput(installer);
  EXPECT_EQ(outputLines(r.out), rel.success());
  EXPECT_FALSE(testPathExists(chainNode + "block-0"));
#endif
}

// An absolute dir can still be reached through ".." or a link the user
// made; the folders on the way are judged where they really are, not by
// the text.
TEST(FoldersOnTheWay, AreJudgedWhereDotDotOrALinkLeads) {
  struct Case {
    const char* what;
    const char* dir;  // {d} for T
  };
  const Case cases[] = {
      {"back out of the run folder", "{d}release/../open/node/"},
      {"a link of the user's to the folder", "{d}release/to-open/node/"},
      {"back out of a link", "{d}release/to-open/../open/node/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release rel;
    ASSERT_EQ(::mkdir((rel.t / "open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((rel.t / "open").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((rel.t / "open").c_str(), (rel.folder + "to-open").c_str()),
              0);
    const std::string dir = withDirFor(c.dir, rel.t.path());
    rel.configure(dir);
    const auto before = treeSnapshot(rel.t.path());
    const RunResult r = rel.install();
    EXPECT_EQ(r.out, installerOutput({"get dir error![refusing to install into " + dir + ": " +
                                      rel.t.path() + "open is writable by every user and not "
                                                     "sticky]"}));
    EXPECT_EQ(treeSnapshot(rel.t.path()), before);
  }
}

}  // namespace
