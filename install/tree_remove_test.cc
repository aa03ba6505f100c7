#include "install/tree_remove.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/sys_file.h"
#include "tests/support/drop_privileges.h"
#include "tests/support/temp_dir.h"

namespace {

void makeDir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// A directory with something to lose, for links to point at.
void makeOutside(const TempDir& t) {
  makeDir(t / "outside");
  makeDir(t / "outside/sub");
  writeTestFile(t / "outside/keep", "precious");
}

void expectOutsideIntact(const TempDir& t) {
  EXPECT_TRUE(testPathExists(t / "outside/sub"));
  EXPECT_EQ(readTestFile(t / "outside/keep"), "precious");
}

// The folder open as parent and what name in it is now.
struct Entry {
  Fd parent;
  FileId id;
};

Entry entryOf(const std::string& folder, const std::string& name) {
  Entry e;
  EXPECT_EQ(openFile(folder, O_RDONLY | O_DIRECTORY, 0, e.parent), 0);
  struct stat st;
  EXPECT_EQ(::fstatat(e.parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  e.id = FileId{st.st_dev, st.st_ino};
  return e;
}

// removeTreeAt of name in the test folder, as what the name is now.
int removeNow(const TempDir& t, const std::string& name) {
  Fd parent;
  if (int err = openFile(t.path(), O_RDONLY | O_DIRECTORY, 0, parent)) return err;
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return removeTreeAt(parent.get(), name, FileId{st.st_dev, st.st_ino});
}

TEST(RemoveTreeAt, RemovesEverythingBelowButNoLinkTarget) {
  TempDir t;
  makeOutside(t);
  makeDir(t / "tree");
  writeTestFile(t / "tree/a", "a");
  makeDir(t / "tree/sub");
  makeDir(t / "tree/sub/deeper");
  writeTestFile(t / "tree/sub/deeper/c", "c");
  makeDir(t / "tree/empty");
  makeDir(t / "tree/wide");
  for (int i = 0; i < 1500; ++i) writeTestFile(t / ("tree/wide/f" + std::to_string(i)), "");
  makeLink(t / "outside", t / "tree/link_dir");
  makeLink(t / "outside/keep", t / "tree/sub/link_file");
  makeLink("nowhere", t / "tree/dangling");
  ASSERT_EQ(::mkfifo((t / "tree/fifo").c_str(), 0644), 0);

  EXPECT_EQ(removeNow(t, "tree"), 0);
  EXPECT_FALSE(testPathExists(t / "tree"));
  expectOutsideIntact(t);
}

// What a read-only folder holds goes too, when root removes it (another user
// fails: see PermissionFailureIsReportedAndTheRestStillGoes).
TEST(RemoveTreeAt, RootRemovesReadOnlyFoldersToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to remove what a read-only folder holds";
  TempDir t;
  makeDir(t / "tree");
  makeDir(t / "tree/readonly");
  writeTestFile(t / "tree/readonly/f", "f");
  makeDir(t / "tree/readonly/sub");
  ASSERT_EQ(::chmod((t / "tree/readonly/sub").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((t / "tree/readonly").c_str(), 0555), 0);
  EXPECT_EQ(removeNow(t, "tree"), 0);
  EXPECT_FALSE(testPathExists(t / "tree"));
}

TEST(RemoveTreeAt, TopThatIsNoDirectoryIsUnlinkedAlone) {
  const struct {
    const char* name;
    int result;
  } cases[] = {{"link", 0}, {"file", 0}, {"missing", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    makeOutside(t);
    makeLink(t / "outside", t / "link");
    writeTestFile(t / "file", "x");
    EXPECT_EQ(removeNow(t, c.name), c.result);
    EXPECT_FALSE(testPathExists(t / c.name));
    expectOutsideIntact(t);
  }
}

TEST(RemoveTreeAt, DeepTreeNeedsFewDescriptors) {
  TempDir t;
  makeDir(t / "deep");
  int fd = ::open((t / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < 10000; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    if (level % 1000 == 0) {
      int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ::close(file);
    }
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);

  ChildRun r = runChild([&](std::string&) {
    struct rlimit rl;
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 99;
    return removeNow(t, "deep");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(testPathExists(t / "deep"));
}

TEST(RemoveTreeAt, PermissionFailureIsReportedAndTheRestStillGoes) {
  TempDir t;
  makeDir(t / "tree", 0777);
  writeTestFile(t / "tree/a", "a");
  makeDir(t / "tree/b", 0777);
  writeTestFile(t / "tree/b/c", "c");
  makeDir(t / "tree/locked", 0755);
  writeTestFile(t / "tree/locked/f", "f");
  ASSERT_EQ(::chmod((t / "tree/locked").c_str(), 0555), 0);
  makeDir(t / "tree/unreadable_empty", 0);
  writeTestFile(t / "tree/z", "z");
  // Deeper than the open streams reach, so the levels above are reopened on the way back.
  std::string chain = "tree/chain";
  makeDir(t / chain, 0777);
  for (int level = 0; level < 40; ++level) makeDir(t / (chain += "/d"), 0777);
  makeDir(t / (chain + "/locked"), 0755);
  writeTestFile(t / (chain + "/locked/f"), "f");
  ASSERT_EQ(::chmod((t / (chain + "/locked")).c_str(), 0555), 0);

  // A removal that keeps retrying what failed is ended by the alarm and reads as -1.
  EXPECT_EQ(runAsNobody([&] {
              ::alarm(60);
              return removeNow(t, "tree");
            }),
            EACCES);
  EXPECT_EQ(readTestFile(t / "tree/locked/f"), "f");
  EXPECT_EQ(readTestFile(t / (chain + "/locked/f")), "f");
  for (const char* gone : {"tree/a", "tree/b", "tree/unreadable_empty", "tree/z"}) {
    EXPECT_FALSE(testPathExists(t / gone)) << gone;
  }
}

// A busy folder inside the tree, with a few files to start from.
void makeBusyTree(const TempDir& t) {
  makeDir(t / "tree");
  makeDir(t / "tree/busy");
  for (int i = 0; i < 8; ++i) writeTestFile(t / ("tree/busy/first" + std::to_string(i)), "");
}

// What the checks judged is what goes: the same name now holding another
// folder, or another file, is left alone.
TEST(RemoveTreeAt, RemovesOnlyTheObjectJudged) {
  TempDir t;
  makeDir(t / "tree");
  writeTestFile(t / "tree/a", "a");
  Entry judged = entryOf(t.path(), "tree");
  ASSERT_EQ(::rename((t / "tree").c_str(), (t / "moved").c_str()), 0);
  makeDir(t / "tree");
  writeTestFile(t / "tree/other", "other");
  EXPECT_EQ(removeTreeAt(judged.parent.get(), "tree", judged.id), ESTALE);
  EXPECT_EQ(readTestFile(t / "tree/other"), "other");
  EXPECT_EQ(readTestFile(t / "moved/a"), "a");

  // The object itself goes, by its name in the parent.
  Entry now = entryOf(t.path(), "tree");
  EXPECT_EQ(removeTreeAt(now.parent.get(), "tree", now.id), 0);
  EXPECT_FALSE(testPathExists(t / "tree"));
  for (const char* name : {"", ".", "..", "moved/a"}) {
    EXPECT_EQ(removeTreeAt(now.parent.get(), name, judged.id), EINVAL) << name;
  }
  EXPECT_TRUE(testPathExists(t / "moved/a"));
}

// What the run needs, known by identity whatever path leads there: the
// removal stops where it meets one, a folder that holds it or the file
// itself (here through a hard link), and takes neither.
TEST(RemoveTreeAt, StopsAtWhatItMustKeep) {
  for (const char* kept : {"tree/keys", "tree/keys/key"}) {
    SCOPED_TRACE(kept);
    TempDir t;
    makeDir(t / "tree");
    makeDir(t / "tree/keys");
    writeTestFile(t / "key", "the key");
    ASSERT_EQ(::link((t / "key").c_str(), (t / "tree/keys/key").c_str()), 0);
    RemovalWatch watch;
    watch.kept = {FileId{}, entryOf(t.path(), kept).id};
    Entry e = entryOf(t.path(), "tree");
    EXPECT_EQ(removeTreeAt(e.parent.get(), "tree", e.id, nullptr, &watch), EBUSY);
    EXPECT_EQ(watch.met, 1u);
    EXPECT_EQ(readTestFile(t / "tree/keys/key"), "the key");
  }
}

// Entries that keep coming while the removal runs, as from processes that
// keep writing faster than it removes: it still ends, reporting what it
// could not remove, after work bounded by what it found.
TEST(RemoveTreeAt, EndsWhileWritersKeepAdding) {
  for (const int perEntry : {1, 3}) {
    SCOPED_TRACE(perEntry);
    TempDir t;
    makeBusyTree(t);
    int added = 0;
    RemovalHooks hooks;
    hooks.atEntry = [&](int dirFd) {
      if (added > 100000) return;  // a removal that never stops is failed, not hung
      for (int i = 0; i < perEntry; ++i) {
        const std::string name = "again" + std::to_string(added++);
        int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    };
    Entry e = entryOf(t.path(), "tree");
    EXPECT_EQ(removeTreeAt(e.parent.get(), "tree", e.id, &hooks), ENOTEMPTY);
    // At most four passes over each folder, none longer than its first: over
    // the 8 entries of busy and the 1 of tree, each adding perEntry.
    EXPECT_LE(added, 4 * (8 + 1) * perEntry) << "passes went on while entries kept coming";
    EXPECT_TRUE(testPathExists(t / "tree/busy"));
  }
}

// The same with real writers: five threads that create files as fast as
// they can into two folders of the tree, from before the removal starts
// until it has ended.
TEST(RemoveTreeAt, EndsWithFiveRealWriters) {
  TempDir t;
  makeBusyTree(t);
  makeDir(t / "tree/busy/deeper");
  ChildRun r = runChild([&](std::string&) {
    ::alarm(60);  // a removal that never ends reads as -1
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 5; ++w) {
      writers.emplace_back([&, w] {
        const std::string folder = t / (w % 2 ? "tree/busy/" : "tree/busy/deeper/");
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          const std::string name = folder + "w" + std::to_string(w) + "-" + std::to_string(i);
          int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd >= 0) {
            ::close(fd);
            ++written;
          }
        }
      });
    }
    while (written < 5000) std::this_thread::yield();
    Entry e = entryOf(t.path(), "tree");
    const int result = removeTreeAt(e.parent.get(), "tree", e.id);
    stop = true;
    for (std::thread& w : writers) w.join();
    return result == ENOTEMPTY ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
}

// A folder on another file system stays whole, and so does the tree's top;
// the rest goes. The device is all that macOS tells, so it is checked on
// every system: here by a folder that reports another device.
TEST(RemoveTreeAt, StaysOnItsFileSystem) {
  TempDir t;
  makeDir(t / "tree");
  makeDir(t / "tree/mounted");
  writeTestFile(t / "tree/mounted/theirs", "theirs");
  makeDir(t / "tree/own");
  writeTestFile(t / "tree/own/f", "f");
  writeTestFile(t / "tree/g", "g");
  RemovalHooks hooks;
  hooks.deviceOf = [](int, const char* name, dev_t reported) {
    return std::string(name) == "mounted" ? reported + 1 : reported;
  };
  Entry e = entryOf(t.path(), "tree");
  EXPECT_EQ(removeTreeAt(e.parent.get(), "tree", e.id, &hooks), EXDEV);
  EXPECT_EQ(readTestFile(t / "tree/mounted/theirs"), "theirs");
  EXPECT_FALSE(testPathExists(t / "tree/own"));
  EXPECT_FALSE(testPathExists(t / "tree/g"));
}

}  // namespace
