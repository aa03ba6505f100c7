// LineOutput over each kind of descriptor a program meets, with lines
// shorter and longer than its buffer, and no signal, one or two: every line
// printed arrives once, whole and in order, and a signal writes out what
// was printed before it ends the program. Each case runs in a forked
// child, since a guarded signal ends the process it reaches.

#include "common/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "common/sys_file.h"
#include "tests/support/temp_dir.h"

namespace {

enum class Kind { kRegularFile, kPipe, kNonBlockingPipe, kTerminal };
enum class Lines { kShort, kLongerThanTheBuffer };
enum class Signals { kNone, kOne, kTwo };

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::kRegularFile: return "RegularFile";
    case Kind::kPipe: return "Pipe";
    case Kind::kNonBlockingPipe: return "NonBlockingPipe";
    case Kind::kTerminal: return "Terminal";
  }
  return "";
}

// The two items of each line, printed as one line.
struct Line {
  std::string first;
  std::string second;
  std::string text() const { return first + " " + second + "\n"; }
};

// Varied bytes, so that a part written twice cannot pass for the next.
std::string filler(size_t n, unsigned seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return s;
}

// More than a buffer, a pipe and a terminal hold together, so the child
// is held up by a reader that does not read.
std::vector<Line> linesOf(Lines lines) {
  std::vector<Line> out;
  if (lines == Lines::kShort) {
    for (int i = 0; i < 20000; ++i) out.push_back({"short", std::to_string(100000 + i)});
    return out;
  }
  for (unsigned i = 0; i < 3; ++i) {
    out.push_back({"short", std::to_string(i)});
    out.push_back({"long", filler(LineOutput::kBufferSize * 2 + 1000 * i, i)});
  }
  out.push_back({"short", "end"});
  return out;
}

std::string joined(const std::vector<Line>& lines, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += lines[i].text();
  return s;
}

// The descriptor the child prints to, and the end the test reads.
struct Sink {
  Fd out;
  Fd in;
};

void makeSink(Kind kind, const TempDir& dir, Sink& sink) {
  if (kind == Kind::kRegularFile) {
    ASSERT_EQ(openFile(dir / "out", O_WRONLY | O_CREAT | O_TRUNC, 0600, sink.out), 0);
    ASSERT_EQ(openFile(dir / "out", O_RDONLY, 0, sink.in), 0);
    return;
  }
  if (kind == Kind::kTerminal) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(::fcntl(master.get(), F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    ASSERT_EQ(openFile(::ptsname(master.get()), O_RDWR | O_NOCTTY, 0, sink.out), 0);
    // The line feeds arrive as written, not as CR LF.
    termios mode;
    ASSERT_EQ(::tcgetattr(sink.out.get(), &mode), 0);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(::tcsetattr(sink.out.get(), TCSANOW, &mode), 0);
    sink.in = std::move(master);
    return;
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  sink.in.reset(ends[0]);
  sink.out.reset(ends[1]);
  if (kind == Kind::kNonBlockingPipe) {
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  }
}

// The child: prints every line, counting those printed, then either writes
// them out and exits 0 or waits for the test's signal with what it has not
// written yet still pending.
[[noreturn]] void printInChild(int fd, const std::vector<Line>& lines, bool awaitSignal,
                               int hold, std::atomic<size_t>* printed) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, SIG_DFL);
  LineOutput out(fd);
  protectOutput(out);
  for (const Line& line : lines) {
    out.print({line.first, line.second});
    printed->fetch_add(1);
  }
  if (!awaitSignal) {
    out.flush();
    ::_exit(0);
  }
  char byte;
  while (::read(hold, &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(3);  // the test went away without a signal
}

long nowMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads `in` until its writers are gone; false at the deadline.
bool readToTheEnd(int in, std::string& out, long deadline) {
  char buf[16384];
  for (;;) {
    const long left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p = {in, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::read(in, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return true;  // end of file, or EIO: a terminal nobody holds open any more
    }
  }
}

class OutputTest : public ::testing::TestWithParam<std::tuple<Kind, Lines, Signals>> {};

TEST_P(OutputTest, EveryPrintedLineArrivesOnceAndWhole) {
  const Kind kind = std::get<0>(GetParam());
  const std::vector<Line> lines = linesOf(std::get<1>(GetParam()));
  const Signals signals = std::get<2>(GetParam());
  std::vector<int> sent;
  if (signals == Signals::kOne) sent = {SIGTERM};
  // The order in which the system hands over two pending signals.
  if (signals == Signals::kTwo) sent = {SIGINT, SIGTERM};

  TempDir dir;
  Sink sink;
  ASSERT_NO_FATAL_FAILURE(makeSink(kind, dir, sink));
  void* shared = ::mmap(nullptr, sizeof(std::atomic<size_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* printed = new (shared) std::atomic<size_t>(0);
  int holdEnds[2];
  ASSERT_EQ(::pipe(holdEnds), 0);
  Fd holdRead(holdEnds[0]);
  Fd holdWrite(holdEnds[1]);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sink.in.reset();
    holdWrite.reset();
    printInChild(sink.out.get(), lines, !sent.empty(), holdRead.get(), printed);
  }
  sink.out.reset();
  holdRead.reset();
  const long deadline = nowMs() + 30000;
  std::string out;
  bool ended = true;
  if (!sent.empty()) {
    // Until it has printed everything, or a reader that does not read holds
    // it up: its count stands still.
    size_t seen = 0;
    for (int still = 0; still < 150 && printed->load() < lines.size(); ++still) {
      const size_t now = printed->load();
      if (now != seen) still = 0;
      seen = now;
      ::usleep(1000);
    }
    if (kind != Kind::kRegularFile && printed->load() < lines.size()) {
      // Room for part of the write that waits: it takes that part and waits
      // for the rest, which is when the signals come.
      char buf[8192];
      const ssize_t got = ::read(sink.in.get(), buf, kind == Kind::kTerminal ? 4096 : sizeof buf);
      ASSERT_GT(got, 0);
      out.append(buf, static_cast<size_t>(got));
      ::usleep(50 * 1000);
    }
    for (int sig : sent) ASSERT_EQ(::kill(pid, sig), 0);
  }
  if (kind != Kind::kRegularFile) ended = readToTheEnd(sink.in.get(), out, deadline);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ended) << "the output never ended";
  if (kind == Kind::kRegularFile) {
    ASSERT_TRUE(readToTheEnd(sink.in.get(), out, deadline));
  }
  const size_t done = printed->load();
  ::munmap(shared, sizeof(std::atomic<size_t>));

  if (sent.empty()) {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, joined(lines, lines.size()));
    return;
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), sent.front()) << strsignal(WTERMSIG(status));
  // Every line printed before the signal, and the one it came during once
  // any of it was pending.
  const std::string before = joined(lines, done);
  if (out.size() > before.size() && done < lines.size()) {
    EXPECT_EQ(out, joined(lines, done + 1)) << "of " << done << " lines printed";
  } else {
    EXPECT_EQ(out, before) << "of " << done << " lines printed";
  }
}

std::string caseName(const ::testing::TestParamInfo<OutputTest::ParamType>& info) {
  static const char* const lineNames[] = {"ShortLines", "LongerThanTheBuffer"};
  static const char* const signalNames[] = {"NoSignal", "OneSignal", "TwoSignals"};
  return std::string(nameOf(std::get<0>(info.param))) +
         lineNames[static_cast<int>(std::get<1>(info.param))] +
         signalNames[static_cast<int>(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputTest,
    ::testing::Combine(::testing::Values(Kind::kRegularFile, Kind::kPipe, Kind::kNonBlockingPipe,
                                         Kind::kTerminal),
                       ::testing::Values(Lines::kShort, Lines::kLongerThanTheBuffer),
                       ::testing::Values(Signals::kNone, Signals::kOne, Signals::kTwo)),
    caseName);

}  // namespace
