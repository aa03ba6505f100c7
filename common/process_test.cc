#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/output.h"
#include "common/sys_file.h"
#include "tests/support/drop_privileges.h"
#include "tests/support/temp_dir.h"

namespace {

// Sets PATH (and optionally the working directory) for one scope.
class ScopedSearch {
 public:
  explicit ScopedSearch(const std::string& path, const std::string& cwd = "") {
    const char* old = std::getenv("PATH");
    hadPath_ = old != nullptr;
    if (old) oldPath_ = old;
    ::setenv("PATH", path.c_str(), 1);
    if (!cwd.empty()) {
      char buf[4096];
      if (::getcwd(buf, sizeof buf)) oldCwd_ = buf;
      EXPECT_EQ(::chdir(cwd.c_str()), 0);
    }
  }
  ~ScopedSearch() {
    if (hadPath_) {
      ::setenv("PATH", oldPath_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    if (!oldCwd_.empty()) {
      EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
    }
  }

 private:
  bool hadPath_ = false;
  std::string oldPath_;
  std::string oldCwd_;
};

TEST(FindOnPathTest, SearchesLikeAShell) {
  TempDir tmp;
  for (const char* d : {"plain", "dir", "exec", "later"}) {
    ASSERT_EQ(makeOneDirectory(tmp / d, 0755), 0);
  }
  writeTestFile(tmp / "plain/tool", "#!/bin/sh\n", 0644);
  ASSERT_EQ(makeOneDirectory(tmp / "dir/tool", 0755), 0);
  writeTestFile(tmp / "exec/tool", "#!/bin/sh\n", 0755);
  writeTestFile(tmp / "later/tool", "#!/bin/sh\n", 0755);

  struct Case {
    std::string path;
    std::string name;
    bool found;
    std::string expected;
  };
  const Case cases[] = {
      {tmp / "plain:" + tmp / "dir:" + tmp / "exec:" + tmp / "later", "tool", true,
       tmp / "exec/tool"},
      {tmp / "plain/:" + tmp / "later/", "tool", true, tmp / "later/tool"},
      {tmp / "plain:" + tmp / "dir", "tool", false, ""},
      {"", "tool", false, ""},
      {tmp / "exec", "", false, ""},
      {tmp / "exec", std::string("tool\0x", 6), false, ""},
      // Empty entries, at either end or in the middle, stand for the working directory.
      {":" + tmp / "plain", "tool", true, "./tool"},
      {tmp / "plain:", "tool", true, "./tool"},
      {tmp / "plain::" + tmp / "later", "tool", true, "./tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path + " name=" + c.name);
    ScopedSearch search(c.path, tmp / "exec");
    std::string found = "unchanged";
    EXPECT_EQ(findOnPath(c.name, found), c.found);
    if (c.found) {
      EXPECT_EQ(found, c.expected);
    }
  }
}

// A file with execute bits that this user may not run is passed over, as a
// shell does, for a later one that it may.
TEST(FindOnPathTest, SkipsWhatThisUserMayNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir tmp;
  ASSERT_EQ(makeOneDirectory(tmp / "owner", 0755), 0);
  ASSERT_EQ(makeOneDirectory(tmp / "anyone", 0755), 0);
  writeTestFile(tmp / "owner/tool", "#!/bin/sh\n", 0700);
  writeTestFile(tmp / "anyone/tool", "#!/bin/sh\n", 0755);
  const std::string path = tmp / "owner:" + tmp / "anyone";
  const std::string want = tmp / "anyone/tool";
  EXPECT_EQ(runAsNobody([&] {
              if (::setenv("PATH", path.c_str(), 1) != 0) return 2;
              std::string found;
              return findOnPath("tool", found) && found == want ? 0 : 1;
            }),
            0);
}

// Puts a pipe holding `text` on our standard input for one scope.
class StandardInputHolding {
 public:
  explicit StandardInputHolding(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    EXPECT_EQ(writeAll(writeEnd.get(), text.data(), text.size()), 0);
    saved_.reset(::dup(0));
    EXPECT_EQ(::dup2(readEnd.get(), 0), 0);
  }
  ~StandardInputHolding() { ::dup2(saved_.get(), 0); }
  StandardInputHolding(const StandardInputHolding&) = delete;
  StandardInputHolding& operator=(const StandardInputHolding&) = delete;

 private:
  Fd saved_;
};

TEST(RunQuietlyTest, TrueOnlyWhenStartedAndExitedZero) {
  TempDir tmp;
  writeTestFile(tmp / "not-exec", "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {"exit 0", "sh", {"-c", "exit 0"}, true},
      {"exit 3", "sh", {"-c", "exit 3"}, false},
      {"killed by a signal", "sh", {"-c", "kill -TERM $$"}, false},
      {"not on PATH", "pilvax-no-such-command", {}, false},
      {"path without execute bit", tmp / "not-exec", {}, false},
      {"missing path", tmp / "missing", {}, false},
      // More than a pipe holds, on both streams: the sink must never fill.
      {"large output",
       "sh",
       {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"},
       true},
      // Each argument arrives whole: no splitting, no globbing.
      {"arguments verbatim",
       "sh",
       {"-c", "[ \"$1\" = 'a b*' ] && [ $# -eq 1 ]", "sh", "a b*"},
       true},
      {"standard input is empty", "sh", {"-c", "if read line; then exit 1; fi"}, true},
      {"NUL in an argument", "sh", {"-c", std::string("exit 0\0", 7)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not empty, so a child that got our own standard input would read a line.
    StandardInputHolding input("a line\n");
    EXPECT_EQ(runQuietly(c.program, c.args), c.ok);
  }
}

// The gate a background process waits on, released from SIGALRM should
// runQuietly still be waiting for it, so a regression fails instead of hanging.
char gatePath[4096];
volatile std::sig_atomic_t gateAlarm = 0;

void releaseGateOnAlarm(int) {
  gateAlarm = 1;
  int fd = ::open(gatePath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  } else {
    ::alarm(1);  // no reader yet; try again
  }
}

TEST(RunQuietlyTest, DoesNotWaitForWhatTheProgramLeavesBehind) {
  TempDir tmp;
  const std::string gate = tmp / "gate";
  ASSERT_LT(gate.size(), sizeof gatePath);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::snprintf(gatePath, sizeof gatePath, "%s", gate.c_str());
  // The background job keeps the script's standard output and error open
  // until the test opens the gate.
  writeTestFile(tmp / "daemonize", "#!/bin/sh\n(read x < \"$1\") &\nexit 0\n", 0755);

  struct sigaction onAlarm = {};
  onAlarm.sa_handler = releaseGateOnAlarm;
  struct sigaction previous = {};
  ASSERT_EQ(::sigaction(SIGALRM, &onAlarm, &previous), 0);
  gateAlarm = 0;
  ::alarm(15);
  bool ok = runQuietly(tmp / "daemonize", {gate});
  bool waited = gateAlarm != 0;
  // Let the background job end; the open waits until it is reading.
  Fd writer;
  int openErr = waited ? 0 : openFile(gate, O_WRONLY, 0, writer);
  writer.reset();
  ::alarm(0);
  ::sigaction(SIGALRM, &previous, nullptr);

  EXPECT_TRUE(ok);
  EXPECT_FALSE(waited) << "runQuietly waited for the background process";
  EXPECT_EQ(openErr, 0);
}

// Points our standard output and standard error at a file for one scope.
class StreamsToFile {
 public:
  explicit StreamsToFile(const std::string& path) {
    std::fflush(nullptr);
    EXPECT_EQ(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, sink_), 0);
    savedOut_.reset(::dup(1));
    savedErr_.reset(::dup(2));
    ::dup2(sink_.get(), 1);
    ::dup2(sink_.get(), 2);
  }
  ~StreamsToFile() {
    ::dup2(savedOut_.get(), 1);
    ::dup2(savedErr_.get(), 2);
  }

 private:
  Fd sink_, savedOut_, savedErr_;
};

TEST(RunQuietlyTest, OutputNeverReachesOurOwnStreams) {
  TempDir tmp;
  bool ok = false;
  {
    StreamsToFile streams(tmp / "sink");
    ok = runQuietly("sh", {"-c", "echo to-stdout; echo to-stderr >&2"});
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(readTestFile(tmp / "sink"), "");
}

TEST(SpawnChildTest, OurLinesComeOutBeforeTheChildsOwn) {
  TempDir tmp;
  std::string sh;
  ASSERT_TRUE(findOnPath("sh", sh));
  int err = -1;
  int status = -1;
  {
    StreamsToFile streams(tmp / "sink");
    printLine({"before", "the child"});
    pid_t pid = -1;
    err = spawnChild(sh, {"sh", "-c", "echo child"}, -1, pid);
    if (err == 0) ::waitpid(pid, &status, 0);
  }
  ASSERT_EQ(err, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readTestFile(tmp / "sink"), "before the child\nchild\n");
}

}  // namespace
