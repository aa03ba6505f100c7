#include "common/output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int kGuardedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The output the guarded signals write out, once their handlers are in.
std::atomic<LineOutput*> guardedOutput{nullptr};

std::string* capture = nullptr;

bool isRegularFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Blocks the guarded signals for one write and the count that follows it,
// so that a handler never writes again what the write just wrote. The
// write itself is cut short by the write timer, so they are never held
// back for long.
class GuardedSignalsHeld {
 public:
  explicit GuardedSignalsHeld(bool guarded) {
    if (!guarded) return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kGuardedSignals) sigaddset(&set, sig);
    held_ = ::sigprocmask(SIG_BLOCK, &set, &old_) == 0;
  }
  ~GuardedSignalsHeld() {
    if (held_) ::sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  GuardedSignalsHeld(const GuardedSignalsHeld&) = delete;
  GuardedSignalsHeld& operator=(const GuardedSignalsHeld&) = delete;

 private:
  sigset_t old_;
  bool held_ = false;
};

// Waits until `fd` takes bytes, for at most `ms` (-1: without end). A
// closed or broken output wakes the poll as well; the write that follows
// reports it. False when the poll itself failed.
bool waitWritable(int fd, int ms = -1) {
  for (;;) {
    pollfd out = {fd, POLLOUT, 0};
    if (::poll(&out, 1, ms) >= 0) return true;
    if (errno != EINTR || ms >= 0) return false;
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A write that may wait is cut short by SIGALRM, whose handler does
// nothing else. Set once protectOutput has installed that handler.
constexpr long kWriteSliceMs = 200;
bool writeTimerReady = false;

extern "C" void endWriteSlice(int) {}

// One write, given `ms` at most: a write cut short returns what it wrote
// or fails with EINTR. The slice repeats until the write returns, so a
// slice that ran out before the write began to wait (the program was not
// running) cuts it short all the same, one slice later.
ssize_t timedWrite(int fd, const char* data, size_t n, long ms) {
  if (!writeTimerReady) return ::write(fd, data, n);
  itimerval slice = {};
  slice.it_value.tv_sec = ms / 1000;
  slice.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  slice.it_interval = slice.it_value;
  ::setitimer(ITIMER_REAL, &slice, nullptr);
  const ssize_t put = ::write(fd, data, n);
  const int err = errno;
  const itimerval off = {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  errno = err;
  return put;
}

// How long a signal's flush may wait for a reader in all.
constexpr long kSignalFlushMs = 2000;

long nowMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A guarded signal that came while the handler runs (they are blocked
// there), or 0.
int secondSignal() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return 0;
  for (int sig : kGuardedSignals) {
    if (sigismember(&pending, sig) == 1) return sig;
  }
  return 0;
}

// Takes `sig`'s default action, which ends the program: the only place
// the disposition goes back to the default.
[[noreturn]] void endBy(int sig) {
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(sig, &byDefault, nullptr);
  ::raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);  // not reached: the signal ends the program
}

// Joins the items as a line: the one place the shape of a line is made.
void appendLine(std::string& to, std::initializer_list<std::string_view> items) {
  bool first = true;
  for (std::string_view item : items) {
    if (!first) to.push_back(' ');
    to.append(item);
    first = false;
  }
  to.push_back('\n');
}

}  // namespace

// The handler's access to the output it writes out.
struct SignalFlush {
  // Async-signal-safe by POSIX: lock-free atomics, clock_gettime,
  // sigprocmask, sigpending, poll, write, sigaction, raise and _exit.
  // setitimer is not on that list (POSIX marks it obsolescent, and
  // timer_settime, which is on it, is missing on macOS). It is safe here
  // all the same: on Linux and macOS it is a bare system call, with no
  // lock or state of the C library that the interrupted code could hold,
  // and timedWrite keeps errno around it.
  //
  // The handler stays installed, with the three guarded signals blocked,
  // while it writes out the complete lines still pending, so a second one
  // (timeout sends SIGTERM twice) cannot cut the lines short. The flush
  // lasts about kSignalFlushMs at most; while a second signal waits, a
  // slice in which the output takes nothing ends the program by it.
  static void run(int sig) {
    sigset_t timer;
    sigemptyset(&timer);
    sigaddset(&timer, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &timer, nullptr);
    if (LineOutput* out = guardedOutput.load()) writeOut(*out);
    endBy(sig);
  }

 private:
  static void writeOut(LineOutput& out) {
    const long deadline = nowMs() + kSignalFlushMs;
    const size_t end = out.complete_.load();
    size_t from = out.written_.load();
    const char* data = out.data_.load();
    // A second signal seen while the output took nothing; the reader gets
    // one more slice to go on before it ends the program.
    bool secondSeen = false;
    while (from < end) {
      const long left = deadline - nowMs();
      if (left <= 0) break;
      const long ms = std::min(left, kWriteSliceMs);
      const ssize_t put =
          timedWrite(out.fd_, data + from, std::min<size_t>(end - from, PIPE_BUF), ms);
      if (put > 0) {
        from += static_cast<size_t>(put);
        secondSeen = false;
        continue;
      }
      const int err = errno;
      if (put < 0 && (err == EINTR || wouldBlock(err))) {
        if (wouldBlock(err)) waitWritable(out.fd_, static_cast<int>(ms));
        if (int second = secondSignal()) {
          if (secondSeen) endBy(second);
          secondSeen = true;
        }
        continue;
      }
      break;  // closed, broken or refused
    }
  }
};

namespace {

extern "C" void writePendingLines(int sig) { SignalFlush::run(sig); }

}  // namespace

LineOutput::LineOutput(int fd)
    : fd_(fd),
      terminal_(::isatty(fd) == 1),
      mayWait_(!isRegularFile(fd)),
      buffer_(new char[kBufferSize]),
      data_(buffer_.get()) {}

LineOutput::~LineOutput() {
  LineOutput* self = this;
  guardedOutput.compare_exchange_strong(self, nullptr);
}

void LineOutput::print(std::initializer_list<std::string_view> items) {
  size_t length = items.size() == 0 ? 1 : items.size();  // the spaces and the line feed
  for (std::string_view item : items) length += item.size();
  if (length > kBufferSize) {
    flush();
    std::string line;
    line.reserve(length);
    appendLine(line, items);
    // The buffer is empty: nothing is pending but this line, in its place.
    data_.store(line.data());
    complete_.store(line.size());
    writePending();
    return;
  }
  size_t used = complete_.load();
  if (used + length > kBufferSize) {
    flush();
    used = 0;
  }
  char* at = buffer_.get() + used;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) *at++ = ' ';
    if (!item.empty()) std::memcpy(at, item.data(), item.size());
    at += item.size();
    first = false;
  }
  *at = '\n';
  complete_.store(used + length);
  if (terminal_) flush();
}

void LineOutput::flush() {
  if (complete_.load() != 0) writePending();
}

void LineOutput::writePending() {
  const size_t end = complete_.load();
  const char* data = data_.load();
  const bool guarded = guardedOutput.load() == this;
  // Into a pipe, a terminal or a socket a write may wait for the reader. It
  // is made once poll has seen room, no longer than PIPE_BUF, and cut short
  // by the write timer, since a terminal nobody reads may hold it up all the
  // same: so the guarded signals, blocked during the write, are never held
  // back by a stalled reader for longer than one slice.
  for (;;) {
    const size_t from = written_.load();
    if (from >= end) break;
    if (mayWait_ && !waitWritable(fd_)) break;
    const size_t n = mayWait_ ? std::min<size_t>(end - from, PIPE_BUF) : end - from;
    ssize_t put;
    int err;
    {
      GuardedSignalsHeld held(guarded);
      put = mayWait_ ? timedWrite(fd_, data + from, n, kWriteSliceMs)
                     : ::write(fd_, data + from, n);
      err = errno;
      if (put > 0) written_.store(from + static_cast<size_t>(put));
    }
    if (put > 0 || (put < 0 && err == EINTR)) continue;
    if (put < 0 && wouldBlock(err) && waitWritable(fd_)) continue;
    // Closed, broken or refused (EPIPE, EBADF, EFBIG, ENOSPC): the lines are
    // dropped and the run goes on.
    break;
  }
  // `complete` first: from then on the handler sees nothing left to write,
  // and the buffer can take the place of a line written straight through.
  complete_.store(0);
  written_.store(0);
  data_.store(buffer_.get());
}

LineOutput& standardOutput() {
  static LineOutput out(1);
  return out;
}

void printLine(std::initializer_list<std::string_view> items) {
  if (capture) {
    appendLine(*capture, items);
    return;
  }
  standardOutput().print(items);
}

void flushOutput() { standardOutput().flush(); }

void protectOutput(LineOutput& out) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Without SA_RESTART, so that the timer cuts a write short.
  struct sigaction timer = {};
  timer.sa_handler = endWriteSlice;
  sigemptyset(&timer.sa_mask);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (::sigaction(SIGALRM, &timer, nullptr) == 0 &&
      ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr) == 0) {
    writeTimerReady = true;
  }
  // Before the handlers: the first signal may come as soon as one is in.
  guardedOutput.store(&out);
  bool anyGuarded = false;
  for (int sig : kGuardedSignals) {
    struct sigaction current;
    // Ignored by whoever started us (nohup, a background job): it stays so.
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = writePendingLines;
    // Each of the three waits while one handler writes, so two never write
    // at once and none ends the program halfway through a line.
    sigemptyset(&action.sa_mask);
    for (int other : kGuardedSignals) sigaddset(&action.sa_mask, other);
    if (::sigaction(sig, &action, nullptr) == 0) anyGuarded = true;
  }
  // With all three ignored, a write needs no signal held.
  if (!anyGuarded) guardedOutput.store(nullptr);
}

void captureOutput(std::string* sink) {
  flushOutput();
  capture = sink;
}
