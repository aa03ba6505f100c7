#include "common/output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstring>

namespace {

// Fully buffered: progress lines of a large archive cost one buffer's worth
// of writes, not one write per line.
constexpr size_t kBufferSize = 64 * 1024;

// The buffer as the signal handler sees it: bytes [written, complete) are
// whole lines not yet written out. The main path changes the three only in
// an order that keeps that range true at every instant; a line is counted
// in `complete` once all of its bytes are in place. Lock-free atomics are
// safe to read in a handler.
char initialBuffer[kBufferSize];
std::atomic<char*> bufferData{initialBuffer};
std::atomic<size_t> bufferWritten{0};
std::atomic<size_t> bufferComplete{0};
static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free,
              "the signal handler reads these");
size_t bufferCapacity = kBufferSize;

std::string* capture = nullptr;
bool signalsGuarded = false;

constexpr int kGuardedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// On a terminal each line shows as it is printed; into a pipe or a file the
// lines go out a buffer at a time.
bool lineByLine() {
  static const bool terminal = ::isatty(1) == 1;
  return terminal;
}

// Blocks the guarded signals for one write and the count that follows it,
// so that a handler never writes again what the write just wrote. The
// write itself is cut short by the write timer, so they are never held
// back for long.
class GuardedSignalsHeld {
 public:
  GuardedSignalsHeld() {
    if (!signalsGuarded) return;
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

// Waits until standard output takes bytes, for at most `ms` (-1: without
// end). A closed or broken output wakes the poll as well; the write that
// follows reports it. False when the poll itself failed.
bool waitWritable(int ms = -1) {
  for (;;) {
    pollfd out = {1, POLLOUT, 0};
    if (::poll(&out, 1, ms) >= 0) return true;
    if (errno != EINTR || ms >= 0) return false;
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A terminal or a pipe may take a write only in part, or hold it up while
// poll says there is room (a terminal nobody reads): every write that may
// wait is cut short after this long, by SIGALRM, whose handler does
// nothing else. Set once protectOutput has installed that handler.
constexpr long kWriteSliceMs = 200;
bool writeTimerReady = false;

extern "C" void endWriteSlice(int) {}

// Async-signal-safe: one write, given `ms` at most. A write cut short
// returns what it wrote or fails with EINTR.
ssize_t timedWrite(const char* data, size_t n, long ms) {
  if (!writeTimerReady) return ::write(1, data, n);
  itimerval slice = {};
  slice.it_value.tv_sec = ms / 1000;
  slice.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setitimer(ITIMER_REAL, &slice, nullptr);
  const ssize_t put = ::write(1, data, n);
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

// Async-signal-safe: atomics, clock_gettime, sigpending, poll, setitimer
// and write. It stays installed, with the three guarded signals blocked,
// while it writes out the complete lines still buffered, so a second one
// (timeout sends SIGTERM twice) cannot cut the lines short. The flush
// lasts about kSignalFlushMs at most; while a second signal waits, a slice
// in which the output takes nothing ends the program by it.
extern "C" void writeCompleteLines(int sig) {
  sigset_t timer;
  sigemptyset(&timer);
  sigaddset(&timer, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &timer, nullptr);
  const long deadline = nowMs() + kSignalFlushMs;
  const size_t end = bufferComplete.load();
  size_t from = bufferWritten.load();
  const char* data = bufferData.load();
  // A second signal seen while the output took nothing; the reader gets one
  // more slice to go on before it ends the program.
  bool secondSeen = false;
  while (from < end) {
    const long left = deadline - nowMs();
    if (left <= 0) break;
    const long ms = std::min(left, kWriteSliceMs);
    const ssize_t put = timedWrite(data + from, std::min<size_t>(end - from, PIPE_BUF), ms);
    if (put > 0) {
      from += static_cast<size_t>(put);
      secondSeen = false;
      continue;
    }
    const int err = errno;
    if (put < 0 && (err == EINTR || wouldBlock(err))) {
      if (wouldBlock(err)) waitWritable(static_cast<int>(ms));
      if (int second = secondSignal()) {
        if (secondSeen) endBy(second);
        secondSeen = true;
      }
      continue;
    }
    break;  // closed, broken or refused
  }
  endBy(sig);
}

}  // namespace

void printLine(std::initializer_list<std::string_view> items) {
  if (capture) {
    bool first = true;
    for (std::string_view item : items) {
      if (!first) capture->push_back(' ');
      capture->append(item);
      first = false;
    }
    capture->push_back('\n');
    return;
  }

  size_t length = items.size() == 0 ? 1 : items.size();  // the spaces and the line feed
  for (std::string_view item : items) length += item.size();
  size_t used = bufferComplete.load();
  if (used + length > bufferCapacity) {
    flushOutput();
    used = 0;
  }
  if (length > bufferCapacity) {
    // The buffer is empty here, so no handler can be reading the old one.
    char* larger = new char[length];
    char* old = bufferData.exchange(larger);
    if (old != initialBuffer) delete[] old;
    bufferCapacity = length;
  }
  char* at = bufferData.load() + used;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) *at++ = ' ';
    if (!item.empty()) std::memcpy(at, item.data(), item.size());
    at += item.size();
    first = false;
  }
  *at = '\n';
  bufferComplete.store(used + length);
  if (lineByLine()) flushOutput();
}

void flushOutput() {
  const size_t end = bufferComplete.load();
  if (end == 0) return;
  const char* data = bufferData.load();
  // Into a pipe, a terminal or a socket a write may wait for the reader. It
  // is made once poll has seen room, no longer than PIPE_BUF, and cut short
  // by the write timer, since a terminal nobody reads may hold it up all the
  // same: so the guarded signals, blocked during the write, are never held
  // back by a stalled reader for longer than one slice.
  struct stat st;
  const bool mayWait = ::fstat(1, &st) != 0 || !S_ISREG(st.st_mode);
  for (;;) {
    const size_t from = bufferWritten.load();
    if (from >= end) break;
    if (mayWait && !waitWritable()) break;
    const size_t n = mayWait ? std::min<size_t>(end - from, PIPE_BUF) : end - from;
    ssize_t put;
    int err;
    {
      GuardedSignalsHeld held;
      put = mayWait ? timedWrite(data + from, n, kWriteSliceMs) : ::write(1, data + from, n);
      err = errno;
      if (put > 0) bufferWritten.store(from + static_cast<size_t>(put));
    }
    if (put > 0 || (put < 0 && err == EINTR)) continue;
    if (put < 0 && wouldBlock(err) && waitWritable()) continue;
    // Closed, broken or refused (EPIPE, EBADF, EFBIG, ENOSPC): the lines are
    // dropped and the run goes on.
    break;
  }
  // `complete` first: in between, the handler sees nothing left to write.
  bufferComplete.store(0);
  bufferWritten.store(0);
}

void protectOutput() {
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
  for (int sig : kGuardedSignals) {
    struct sigaction current;
    // Ignored by whoever started us (nohup, a background job): it stays so.
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = writeCompleteLines;
    // Each of the three waits while one handler writes, so two never write
    // at once and none ends the program halfway through a line.
    sigemptyset(&action.sa_mask);
    for (int other : kGuardedSignals) sigaddset(&action.sa_mask, other);
    if (::sigaction(sig, &action, nullptr) == 0) signalsGuarded = true;
  }
}

void captureOutput(std::string* sink) {
  flushOutput();
  capture = sink;
}
