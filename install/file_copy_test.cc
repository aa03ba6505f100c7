#include "install/file_copy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/output.h"
#include "tests/support/drop_privileges.h"
#include "tests/support/temp_dir.h"

namespace {

struct Copy {
  bool ok;
  std::string out;
};

Copy runCopy(const std::string& source, const std::string& dest) {
  std::string out;
  captureOutput(&out);
  bool ok = copyFile(source, dest);
  captureOutput(nullptr);
  return {ok, out};
}

// The copy run in a child, for what must not touch the test process.
ChildRun copyInChild(const std::string& source, const std::string& dest,
                     const std::function<void()>& setup, ChildUser user = ChildUser::Same) {
  return runChild(
      [&](std::string& text) {
        setup();
        captureOutput(&text);
        return copyFile(source, dest) ? 1 : 0;
      },
      user);
}

std::string bytes(size_t n) {
  std::string data(n, '\0');
  unsigned state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return data;
}

TEST(CopyFile, FailuresPrintOneLineAndCreateNothing) {
  TempDir t;
  writeTestFile(t / "src", "key");
  ASSERT_EQ(::mkdir((t / "adir").c_str(), 0755), 0);
  struct Case {
    const char* source;
    const char* dest;
    const char* line;
  } cases[] = {
      {"", "", "source or dest is null"},
      {"", "{d}dest", "source or dest is null"},
      {"{d}src", "", "source or dest is null"},
      {"{d}missing", "{d}dest", "open {d}missing: no such file or directory"},
      {"{d}src/x", "{d}dest", "open {d}src/x: not a directory"},
      {"{d}src", "{d}nodir/dest", "open {d}nodir/dest: no such file or directory"},
      {"{d}src", "{d}adir", "open {d}adir: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.dest);
    Copy r = runCopy(withDirFor(c.source, t.path()), withDirFor(c.dest, t.path()));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, withDirFor(c.line, t.path()) + "\n");
    EXPECT_FALSE(testPathExists(t / "dest"));
  }
}

TEST(CopyFile, DirectoryAsSourceFailsOnReadAndLeavesEmptyDest) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "adir").c_str(), 0755), 0);
  Copy r = runCopy(t / "adir", t / "dest");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "read " + (t / "adir") + ": is a directory\n");
  EXPECT_EQ(readTestFile(t / "dest"), "");
}

TEST(CopyFile, DestinationEndsAsAnExactCopy) {
  struct Case {
    const char* title;
    std::string source;
    const char* oldDest;  // nullptr: no destination beforehand
  } cases[] = {
      {"empty source", "", nullptr},
      {"small file", "{\"address\":\"ab\"}", nullptr},
      {"several chunks and a partial one", bytes(3 * 64 * 1024 + 17), nullptr},
      {"longer old destination", "new", "an old and much longer key file"},
      {"empty source over an old destination", "", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir t;
    writeTestFile(t / "src", c.source);
    if (c.oldDest) writeTestFile(t / "dest", c.oldDest);
    Copy r = runCopy(t / "src", t / "dest");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(readTestFile(t / "dest") == c.source);
  }
}

TEST(CopyFile, CopyOntoItselfKeepsTheContent) {
  TempDir t;
  writeTestFile(t / "src", "secret");
  Copy same = runCopy(t / "src", t / "src");
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(readTestFile(t / "src"), "secret");

  // A destination that is a link is never written through.
  ASSERT_EQ(::symlink((t / "src").c_str(), (t / "alias").c_str()), 0);
  Copy alias = runCopy(t / "src", t / "alias");
  EXPECT_FALSE(alias.ok);
  EXPECT_EQ(alias.out, pathErrorText("open", t / "alias", ELOOP) + "\n");
  EXPECT_EQ(readTestFile(t / "src"), "secret");
}

TEST(CopyFile, NewDestinationIsOwnerOnlyLessTheUmask) {
  struct Case {
    mode_t mask;
    int mode;
  } cases[] = {{022, 0600}, {077, 0600}, {0277, 0400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    TempDir t;
    writeTestFile(t / "src", "key", 0644);
    mode_t old = ::umask(c.mask);
    Copy r = runCopy(t / "src", t / "dest");
    ::umask(old);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(testFileMode(t / "dest"), c.mode);
  }
}

TEST(CopyFile, UnreadableSourceIsAnOpenErrorAndTouchesNoDestination) {
  TempDir t;
  writeTestFile(t / "src", "key", 0000);
  ASSERT_EQ(::mkdir((t / "out").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((t / "out").c_str(), 0777), 0);
  ChildRun r = copyInChild(
      t / "src", t / "out/dest", [] {}, ChildUser::Nobody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "open " + (t / "src") + ": permission denied\n");
  EXPECT_FALSE(testPathExists(t / "out/dest"));
}

TEST(CopyFile, FifoAsSourceFailsWithoutWaitingForAWriter) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  // A copy that waits for a writer is ended by the alarm and reads as -1.
  ChildRun r = copyInChild(t / "fifo", t / "dest", [] { ::alarm(30); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "open " + (t / "fifo") + ": invalid argument\n");
  EXPECT_FALSE(testPathExists(t / "dest"));
}

TEST(CopyFile, WriteFailureKeepsTheBytesWrittenSoFar) {
  TempDir t;
  const std::string data = bytes(200000);
  writeTestFile(t / "src", data);
  const rlim_t limit = 100000;
  ChildRun r = copyInChild(t / "src", t / "dest", [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "write " + (t / "dest") + ": file too large\n");
  const std::string kept = readTestFile(t / "dest");
#ifdef __APPLE__
  // Older macOS kernels refuse a write that would cross the limit as a whole,
  // so the copy may end at the last chunk that fitted.
  EXPECT_LE(kept.size(), limit);
  EXPECT_GT(kept.size(), 0u);
  EXPECT_TRUE(kept == data.substr(0, kept.size()));
#else
  EXPECT_TRUE(kept == data.substr(0, limit));
#endif
}

}  // namespace
