// The built installer under SIGTERM, SIGINT and SIGHUP: every line it
// printed reaches the reader, and a signal always ends the run, also when
// the reader has stopped. On a terminal, each line as it is printed.

#include <fcntl.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "common/sys_file.h"
#include "release/zip_writer.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace {

const std::vector<int> kTerminating = {SIGTERM, SIGINT, SIGHUP};

// The usual release with 6000 empty files after its entries, each with its
// progress line of 20 bytes, started with the three signals at their
// default whatever this test binary was started with.
void addLines(Release& rel) {
  for (size_t i = 0; i < 6000; ++i) {
    rel.entries.push_back(zipStoredFile("line-" + std::to_string(100000 + i), ""));
  }
  rel.writeArchive();
  rel.options.defaultSignals = kTerminating;
}

// The lines of a run a signal ended: whole lines, the start of a complete
// run's, with the line of every file the extraction made, since each is
// printed before its file is made.
void expectNoPrintedLineLost(const Release& rel, const std::string& out) {
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n') << "a line cut short";
  const std::vector<std::string> all = rel.success();
  const std::vector<std::string> lines = outputLines(out);
  ASSERT_LT(lines.size(), all.size());
  EXPECT_EQ(lines, std::vector<std::string>(all.begin(), all.begin() + lines.size()));
  size_t lost = 0;
  std::string firstLost;
  for (size_t i = 0; i < rel.entries.size(); ++i) {
    if (i + 2 >= lines.size() && testPathExists(rel.dir + rel.entries[i].name) && !lost++) {
      firstLost = rel.entries[i].name;
    }
  }
  EXPECT_EQ(lost, 0u) << "files made whose lines were lost, from " << firstLost;
}

// Nothing tells when a reader nobody serves is full; it is, once it has
// taken nothing more for a while. Returns what it holds.
int waitUntilStill(int fd) {
  int held = 0;
  for (int still = 0, naps = 0; still < 200 && naps < 20000; ++naps) {
    int now = 0;
    if (::ioctl(fd, FIONREAD, &now) != 0) break;
    still = now > 0 && now == held ? still + 1 : 0;
    held = now;
    ::usleep(1000);
  }
  return held;
}

// A new pseudo-terminal: the end the test reads and the terminal a program
// writes to.
void openTerminal(Fd& master, Fd& terminal) {
  master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(master.valid());
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  ASSERT_EQ(openFile(::ptsname(master.get()), O_RDWR | O_NOCTTY, 0, terminal), 0);
}

TEST(Signals, MidExtractionNoPrintedLineIsLost) {
  struct Case {
    const char* what;
    int sig;
    bool ignoredAtStart;  // as under nohup: the signal is then no reason to end
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGHUP, ignored by the starter", SIGHUP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lines of 20 bytes: the first 64 KiB written hold entry 3000's, and the
    // next are written only after the last entry. The signal comes once
    // entry 4500 is made, with some 1,500 lines printed and not yet written.
    Release rel;
    addLines(rel);
    const std::string shown = "unzip:  line-103000\n";
    const std::string made = rel.dir + "line-104500";
    if (c.ignoredAtStart) rel.options.ignoredSignals = {c.sig};
    StartedProgram installer;
    ASSERT_TRUE(startProgram(installerPath(), rel.runOptions(), installer));
    bool sent = false;
    RunResult r = collectOutput(installer, [&](const std::string& out) {
      if (sent || out.find(shown) == std::string::npos) return;
      // Nothing signals a file made; the extraction takes milliseconds.
      for (int naps = 0; naps < 100000 && !testPathExists(made); ++naps) ::usleep(100);
      sent = ::kill(installer.pid, c.sig) == 0;
    });
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.err, "");
    if (c.ignoredAtStart) {
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(outputLines(r.out), rel.success());
      continue;
    }
    EXPECT_EQ(r.termSignal, c.sig);
    expectNoPrintedLineLost(rel, r.out);
  }
}

// timeout sends SIGTERM twice, to the program and then to its group; the
// second comes while the first's lines wait for a reader that had fallen
// behind, and must not cut them short once it reads again.
TEST(Signals, SecondSigtermWhileTheLinesWaitLosesNone) {
  Release rel;
  addLines(rel);
  StartedProgram installer;
  ASSERT_TRUE(startProgram(installerPath(), rel.runOptions(), installer));
  // Unread, the pipe fills and the program waits with lines printed and
  // not yet written.
  ASSERT_GT(waitUntilStill(installer.out.get()), 0);
  ASSERT_EQ(::waitpid(installer.pid, &installer.status, WNOHANG), 0) << "it was not held up";
  ASSERT_EQ(::kill(installer.pid, SIGTERM), 0);
  // Nothing shows that the first is being handled; this lets it begin.
  ::usleep(100 * 1000);
  ASSERT_EQ(::kill(installer.pid, SIGTERM), 0);
  RunResult r = collectOutput(installer);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.termSignal, SIGTERM);
  expectNoPrintedLineLost(rel, r.out);
}

// The first signal's lines wait on a reader that has stopped; a second
// signal of another of the three kinds ends the program, by that signal,
// without waiting for the flush to give up. Each pair is in the order the
// system hands pending signals over, so the first is handled first even
// should both wait until the program runs.
TEST(Signals, SecondSignalEndsAProgramWhoseReaderHasStopped) {
  const int pairs[][2] = {{SIGHUP, SIGINT}, {SIGINT, SIGTERM}, {SIGHUP, SIGTERM}};
  for (const auto& pair : pairs) {
    ASSERT_LT(pair[0], pair[1]);
    SCOPED_TRACE(std::string(strsignal(pair[0])) + ", then " + strsignal(pair[1]));
    Release rel;
    addLines(rel);
    StartedProgram installer;
    ASSERT_TRUE(startProgram(installerPath(), rel.runOptions(), installer));
    // Once more than the first line has arrived, the program is writing out
    // its full buffer, which no pipe takes whole: it waits there for ever.
    int held = 0;
    for (int naps = 0; naps < 100000 && held <= 1024; ++naps) {
      ASSERT_EQ(::ioctl(installer.out.get(), FIONREAD, &held), 0);
      ::usleep(100);
    }
    ASSERT_GT(held, 1024);
    Watchdog watchdog(10, [&] { ::kill(installer.pid, SIGKILL); });
    ASSERT_EQ(::kill(installer.pid, pair[0]), 0);
    ASSERT_EQ(::kill(installer.pid, pair[1]), 0);
    ASSERT_TRUE(waitForExit(installer));
    EXPECT_FALSE(watchdog.cancel()) << "the signals did not end the program";
    ASSERT_TRUE(WIFSIGNALED(installer.status));
    EXPECT_EQ(WTERMSIG(installer.status), pair[1]) << strsignal(WTERMSIG(installer.status));
  }
}

// A terminal nobody reads (a frozen ssh session) may say it has room and
// then hold up the write: a signal still ends the program, after a flush
// that gives up, and a second one ends it by the second.
TEST(Signals, StalledTerminalStillEndsTheProgram) {
  struct Case {
    const char* what;
    std::vector<int> sent;
  };
  const Case cases[] = {{"SIGTERM", {SIGTERM}}, {"SIGINT, then SIGTERM", {SIGINT, SIGTERM}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fd master;
    Fd terminal;
    ASSERT_NO_FATAL_FAILURE(openTerminal(master, terminal));

    Release rel;
    addLines(rel);
    rel.options.stdoutFd = terminal.get();
    StartedProgram installer;
    ASSERT_TRUE(startProgram(installerPath(), rel.runOptions(), installer));
    terminal.reset();
    // The program writes line by line to a terminal, until it is full. Still
    // may only mean that a loaded machine did not run it: full is when the
    // terminal takes no byte more, so that the first signal's flush waits.
    Fd probe;
    ASSERT_EQ(openFile(::ptsname(master.get()), O_WRONLY | O_NOCTTY | O_NONBLOCK, 0, probe), 0);
    bool full = false;
    for (int tries = 0; tries < 50 && !full; ++tries) {
      ASSERT_GT(waitUntilStill(master.get()), 0);
      const char byte = '\n';
      full = ::write(probe.get(), &byte, 1) < 0 && errno == EAGAIN;
    }
    ASSERT_TRUE(full) << "the terminal never filled";
    probe.reset();
    ASSERT_EQ(::waitpid(installer.pid, &installer.status, WNOHANG), 0) << "it was not held up";
    Watchdog watchdog(10, [&] { ::kill(installer.pid, SIGKILL); });
    for (int sig : c.sent) ASSERT_EQ(::kill(installer.pid, sig), 0);
    ASSERT_TRUE(waitForExit(installer));
    EXPECT_FALSE(watchdog.cancel()) << "the signals did not end the program";
    ASSERT_TRUE(WIFSIGNALED(installer.status));
    EXPECT_EQ(WTERMSIG(installer.status), c.sent.back()) << strsignal(WTERMSIG(installer.status));
    RunResult rest = collectOutput(installer);
    EXPECT_EQ(rest.err, "");
  }
}

// On a terminal each line shows as it is printed: the first progress line
// is there while the extraction has far to go. These lines fill more than
// a terminal holds and less than the buffer, so written a buffer at a time
// they would come only after the last file was made.
TEST(Terminal, ShowsEachLineAsItIsPrinted) {
  Release rel;
  for (size_t i = 0; i < 2800; ++i) {
    rel.entries.push_back(zipStoredFile("line-" + std::to_string(100000 + i), ""));
  }
  rel.writeArchive();
  const std::string last = rel.dir + rel.entries.back().name;
  Fd master;
  Fd terminal;
  ASSERT_NO_FATAL_FAILURE(openTerminal(master, terminal));
  rel.options.stdoutFd = terminal.get();
  StartedProgram installer;
  ASSERT_TRUE(startProgram(installerPath(), rel.runOptions(), installer));
  terminal.reset();
  Watchdog watchdog(60, [&] { ::kill(installer.pid, SIGKILL); });
  std::string out;
  bool seen = false;
  bool lastMadeBefore = false;
  char buf[4096];
  // Until no one holds the terminal open any more (EIO).
  for (;;) {
    const ssize_t got = ::read(master.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (!seen && out.find("unzip:") != std::string::npos) {
      seen = true;
      lastMadeBefore = testPathExists(last);
    }
  }
  ASSERT_TRUE(waitForExit(installer));
  EXPECT_FALSE(watchdog.cancel()) << "the installer did not end";
  ASSERT_TRUE(seen) << out;
  EXPECT_FALSE(lastMadeBefore) << "the first line came only once the last file was made";
  EXPECT_NE(out.find("Installed and started successfully"), std::string::npos) << out;
}

}  // namespace
