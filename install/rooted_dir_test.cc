#include "install/rooted_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "common/platform.h"
#include "tests/support/drop_privileges.h"
#include "tests/support/exchange_names.h"
#include "tests/support/rooted_read.h"
#include "tests/support/temp_dir.h"

namespace {

void makeDir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

bool sameFile(int fd, const std::string& path) {
  struct stat a;
  struct stat b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

size_t entryCount(const std::string& path) {
  size_t count = 0;
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(d);
  return count;
}

// Each way into the tree, by name: 0 or the error number.
using Operation = std::function<int(RootedDir&, const std::string&)>;

const struct {
  const char* title;
  Operation run;
} kOperations[] = {
    {"openDirectory",
     [](RootedDir& r, const std::string& n) {
       int fd = -1;
       return r.openDirectory(n, fd);
     }},
    {"makeDirectories",
     [](RootedDir& r, const std::string& n) { return r.makeDirectories(n, 0755); }},
    {"openForReading",
     [](RootedDir& r, const std::string& n) {
       Fd fd;
       return r.openForReading(n + "/f", fd);
     }},
    {"writeFile",
     [](RootedDir& r, const std::string& n) { return r.writeFile(n + "/f", "x", 0644).err; }},
};

// A tree inside the root with folders outside it that links lead to.
struct Tree {
  TempDir t;
  std::string root = t / "root/";
  Tree() {
    makeDir(root);
    makeDir(root + "a");
    makeDir(root + "a/b");
    writeTestFile(root + "a/b/f", "inside");
    makeDir(t / "outside");
    makeDir(t / "outside/b");
    writeTestFile(t / "outside/f", "outside");
    writeTestFile(t / "outside/b/f", "outside");
  }
  RootedDir open() { return RootedDir::openPath(root); }
  void expectOutsideUntouched() {
    EXPECT_EQ(readTestFile(t / "outside/f"), "outside");
    EXPECT_EQ(readTestFile(t / "outside/b/f"), "outside");
    EXPECT_FALSE(testPathExists(t / "outside/b/b"));
    EXPECT_FALSE(testPathExists(t / "outside/b/a"));
  }
};

// A link at any level below the root stops every operation there, whether
// it leads inside or outside, and nothing outside is read or changed.
TEST(RootedDir, NoLinkBelowTheRootIsFollowed) {
  const struct {
    const char* link;
    const char* target;  // relative to the link's folder
    const char* name;    // what the operation is given
  } cases[] = {
      {"l", "../outside", "l"},
      {"l", "a", "l/b"},
      {"a/l", "../../outside", "a/l"},
      {"a/l", "b", "a/l"},
      {"a/b/l", "../../../outside/b", "a/b/l"},
      {"a/b/l", "/", "a/b/l"},
      {"l", "../outside", "a/../l"},
  };
  for (const auto& c : cases) {
    for (const auto& op : kOperations) {
      SCOPED_TRACE(std::string(c.name) + " by " + op.title);
      Tree tree;
      ASSERT_EQ(::symlink(c.target, (tree.root + c.link).c_str()), 0);
      RootedDir root = tree.open();
      const int err = op.run(root, c.name);
      // Making a directory where a link stands reads as "not a directory".
      EXPECT_EQ(err, std::string(op.title) == "makeDirectories" ? ENOTDIR : ELOOP);
      tree.expectOutsideUntouched();
    }
  }
}

// A link or a folder as the last name: reading and writing refuse it and
// leave what it leads to as it was.
TEST(RootedDir, LastNameThatIsALinkOrAFolder) {
  Tree tree;
  ASSERT_EQ(::symlink("../outside/f", (tree.root + "lf").c_str()), 0);
  RootedDir root = tree.open();
  Fd fd;
  EXPECT_EQ(root.openForReading("lf", fd), ELOOP);
  const PathError written = root.writeFile("lf", "x", 0600);
  EXPECT_EQ(written.err, ELOOP);
  EXPECT_STREQ(written.op, "open");
  EXPECT_EQ(written.path, tree.root + "lf");
  const FileRead link = readBelow(root, "lf");
  EXPECT_EQ(link.err, ELOOP);
  EXPECT_STREQ(link.op, "open");
  for (const char* name : {"a", "a/", "a/.", "a/b/..", "."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(root.writeFile(name, "x", 0600).err, EISDIR);
  }
  tree.expectOutsideUntouched();
  EXPECT_EQ(readTestFile(tree.root + "a/b/f"), "inside");
}

// ".." at the root stays at the root; below it, it goes back to the folder
// the walk came from. Nothing lands above the root.
TEST(RootedDir, StepsBackNeverLeaveTheRoot) {
  const struct {
    const char* name;
    const char* landsAt;  // below the root
  } cases[] = {
      {"../x", "x"},         {"../../../x", "x"},
      {"a/../../x", "x"},    {"a/b/../../../a/x", "a/x"},
      {"a/./b/../x", "a/x"}, {"/../a/b/../../x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    RootedDir root = tree.open();
    ASSERT_EQ(root.writeFile(c.name, "new", 0644).err, 0);
    EXPECT_EQ(readTestFile(tree.root + c.landsAt), "new");
    EXPECT_FALSE(testPathExists(tree.t / "x"));
    int fd = -1;
    ASSERT_EQ(root.openDirectory("../../a/..", fd), 0);
    EXPECT_TRUE(sameFile(fd, tree.root));
  }
}

// A folder the walk has stepped into is moved out of the root and back
// while the walk steps back out of it with "..": each step back lands in
// the folder the walk came from, or fails; it never follows the folder
// outside.
TEST(RootedDir, StepsBackNeverFollowAFolderMovedOutside) {
  TempDir t;
  const std::string inner = t / "inner/";
  const std::string outside = t / "outside/";
  for (const std::string& made : {inner, inner + "sub", inner + "sub/x", outside, outside + "x"}) {
    makeDir(made);
  }
  if (!exchangeNames(inner + "sub/x", outside + "x") ||
      !exchangeNames(inner + "sub/x", outside + "x")) {
    GTEST_SKIP() << "the system cannot exchange two names atomically";
  }
  struct stat sub;
  ASSERT_EQ(::stat((inner + "sub").c_str(), &sub), 0);

  std::atomic<bool> stop{false};
  std::thread racer([&] {
    while (!stop.load(std::memory_order_relaxed)) exchangeNames(inner + "sub/x", outside + "x");
  });
  size_t landed = 0;
  size_t astray = 0;
  for (int round = 0; round < 10; ++round) {
    // A new handle each round, and a new spelling each time: no answer
    // comes from the cache.
    RootedDir root = RootedDir::openPath(inner);
    ASSERT_EQ(root.error(), 0);
    std::string path = "sub/x/..";
    for (int i = 0; i < 300; ++i, path += "/.") {
      int fd = -1;
      if (root.openDirectory(path, fd) != 0) continue;
      struct stat st;
      if (::fstat(fd, &st) == 0 && st.st_dev == sub.st_dev && st.st_ino == sub.st_ino) {
        ++landed;
      } else {
        ++astray;
      }
    }
  }
  stop = true;
  racer.join();
  EXPECT_EQ(astray, 0u);
  EXPECT_GT(landed, 0u);
}

// A folder below the root that every user may write is refused as a link
// is, even with the sticky bit: another user could put or swap names in
// it. The root itself is its guard's to judge.
TEST(RootedDir, FolderEveryUserMayWriteIsNeverEntered) {
  for (const mode_t mode : {0777, 01777, 0757}) {
    for (const auto& op : kOperations) {
      SCOPED_TRACE(std::to_string(mode) + " by " + op.title);
      Tree tree;
      makeDir(tree.root + "open", mode);
      makeDir(tree.root + "open/b");
      ASSERT_EQ(::chmod((tree.root + "a").c_str(), mode), 0);
      RootedDir root = tree.open();
      EXPECT_EQ(op.run(root, "open"), EACCES);
      EXPECT_EQ(op.run(root, "open/b"), EACCES);
      EXPECT_EQ(op.run(root, "a/b"), EACCES);
      EXPECT_FALSE(testPathExists(tree.root + "open/f"));
      EXPECT_FALSE(testPathExists(tree.root + "open/b/f"));
    }
  }
  TempDir t;
  makeDir(t / "shared", 0777);
  RootedDir root = RootedDir::openPath(t / "shared");
  EXPECT_EQ(root.writeFile("f", "x", 0600).err, 0);

  // Group write counts as every user's only where every user is in the group.
  struct stat st {};
  st.st_mode = S_IFDIR | 0775;
  st.st_gid = 20;
#ifdef __APPLE__
  EXPECT_TRUE(writableByEveryUser(st));
#else
  EXPECT_FALSE(writableByEveryUser(st));
#endif
  st.st_gid = 21;
  EXPECT_FALSE(writableByEveryUser(st));
}

// Folders it makes are never writable by others, whatever the umask.
TEST(RootedDir, MadeFoldersAreNeverOpenToOthers) {
  TempDir t;
  RootedDir root = RootedDir::openPath(t.path());
  const mode_t old = ::umask(0);
  const int made = root.makeDirectories("x/y", 0777);
  ::umask(old);
  ASSERT_EQ(made, 0);
  EXPECT_EQ(testFileMode(t / "x"), 0755);
  EXPECT_EQ(testFileMode(t / "x/y"), 0755);
  int fd = -1;
  EXPECT_EQ(root.openDirectory("x/y", fd), 0);
}

// Writing puts a new inode in place, made with its mode from the start:
// whoever holds the old file (a placeholder someone opened earlier) never
// sees the new bytes, and an old file open to others does not stay so.
TEST(RootedDir, WrittenFileIsAlwaysANewInode) {
  TempDir t;
  writeTestFile(t / "secret", "placeholder", 0666);
  ASSERT_EQ(::chmod((t / "secret").c_str(), 0666), 0);
  const int held = ::open((t / "secret").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0666), 0);

  RootedDir root = RootedDir::openPath(t.path());
  EXPECT_EQ(root.writeFile("secret", "the key", 0600).err, 0);
  EXPECT_EQ(root.writeFile("fifo", "data", 0644).err, 0);
  EXPECT_EQ(root.writeFile("fresh", "new", 0600).err, 0);

  EXPECT_FALSE(sameFile(held, t / "secret"));
  char bytes[32];
  EXPECT_EQ(::pread(held, bytes, sizeof bytes, 0), 11);
  EXPECT_EQ(std::string(bytes, 11), "placeholder");
  ::close(held);
  EXPECT_EQ(readTestFile(t / "secret"), "the key");
  EXPECT_EQ(testFileMode(t / "secret"), 0600);
  EXPECT_EQ(readTestFile(t / "fifo"), "data");
  EXPECT_EQ(testFileMode(t / "fresh"), 0600);
  // No temporary name is left beside them.
  EXPECT_EQ(entryCount(t.path()), 3u);
}

// A write that fails leaves nothing new behind: the old file stays whole.
TEST(RootedDir, FailedWriteLeavesTheOldFile) {
  TempDir t;
  writeTestFile(t / "old", "old bytes");
  writeTestFile(t / "other", "");
  ChildRun r = runChild([&](std::string& text) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    RootedDir root = RootedDir::openPath(t.path());
    const PathError over = root.writeFile("old", "far too long", 0644);
    text = over.text();
    const PathError fresh = root.writeFile("new", "far too long", 0644);
    return over.err == EFBIG && fresh.err == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "write " + t / "old" + ": file too large");
  EXPECT_EQ(readTestFile(t / "old"), "old bytes");
  EXPECT_FALSE(testPathExists(t / "new"));
}

// A new file holds its folder itself: it is still kept in that folder once
// the handle, the folders cached for it and its later calls are gone, under
// its own name or over an earlier file.
TEST(RootedDir, ANewFileOutlivesTheFoldersItCameFrom) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "sub").c_str(), 0755), 0);
  writeTestFile(t / "sub/old", "old bytes");
  for (const char* name : {"sub/fresh", "sub/old"}) {
    SCOPED_TRACE(name);
    NewFile file;
    {
      RootedDir root = RootedDir::openPath(t.path());
      FolderCache folders;
      ASSERT_EQ(root.createFile(name, 0644, file, &folders), 0);
      int other = -1;
      ASSERT_EQ(root.openDirectory("sub", other), 0);
    }
    ASSERT_EQ(writeAll(file.fd(), "new", 3), 0);
    ASSERT_EQ(file.keep(), 0);
    EXPECT_EQ(readTestFile(t / name), "new");
  }
}

// Rooted at the folder that holds the directory, names get its last
// component in front, and messages show the directory as configured.
TEST(RootedDir, NamePrefixAndShownPaths) {
  TempDir t;
  Fd parent;
  ASSERT_EQ(openFile(t.path(), O_RDONLY | O_DIRECTORY, 0, parent), 0);
  RootedDir root(std::move(parent), "inst", t / "inst");
  EXPECT_EQ(root.shown("password"), t / "instpassword");
  EXPECT_EQ(root.makeDirectories("chainNode/keystore", 0755), 0);
  EXPECT_EQ(root.writeFile("chainNode/keystore/k", "key", 0600).err, 0);
  EXPECT_EQ(root.writeFile("password", "pw", 0600).err, 0);
  EXPECT_EQ(readBelow(root, "chainNode/keystore/k").bytes, "key");
  EXPECT_EQ(readTestFile(t / "instchainNode/keystore/k"), "key");
  EXPECT_EQ(readTestFile(t / "instpassword"), "pw");

  RootedDir unusable;
  EXPECT_EQ(unusable.writeFile("x", "", 0600).err, EBADF);
  RootedDir missing = RootedDir::openPath(t / "missing/");
  EXPECT_EQ(missing.error(), ENOENT);
  int fd = -1;
  EXPECT_EQ(missing.openDirectory(".", fd), ENOENT);
}

// Reading never waits on a FIFO and never takes what is not a regular
// file; a missing file is an open error, told apart.
TEST(RootedDir, ReadsOnlyRegularFiles) {
  TempDir t;
  writeTestFile(t / "bootnodes", "node1\n");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  RootedDir root = RootedDir::openPath(t.path());
  const FileRead bootnodes = readBelow(root, "bootnodes");
  EXPECT_TRUE(bootnodes.whole());
  EXPECT_EQ(bootnodes.bytes, "node1\n");
  ChildRun r = runChild([&](std::string&) {
    ::alarm(30);
    return readBelow(root, "fifo").end == ReadEnd::kNotRegular ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  const FileRead missing = readBelow(root, "missing");
  EXPECT_EQ(missing.end, ReadEnd::kFailed);
  EXPECT_EQ(missing.err, ENOENT);
  EXPECT_STREQ(missing.op, "open");
}

}  // namespace
