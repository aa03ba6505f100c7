#include "common/output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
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
// so that a handler never writes again what the write just wrote.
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

// Waits until standard output takes bytes. A closed or broken output wakes
// the poll as well; the write that follows reports it.
bool waitWritable() {
  for (;;) {
    pollfd out = {1, POLLOUT, 0};
    if (::poll(&out, 1, -1) > 0) return true;
    if (errno != EINTR) return false;
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Async-signal-safe: only atomics, write and poll. The disposition is back
// at its default (SA_RESETHAND), so the raised signal takes its usual effect.
extern "C" void writeCompleteLines(int sig) {
  // The other two, held back while this handler runs, now end the program
  // at once, also while a stopped reader holds up the write below.
  sigset_t others;
  sigemptyset(&others);
  for (int other : kGuardedSignals) {
    struct sigaction current;
    if (other == sig || ::sigaction(other, nullptr, &current) != 0 ||
        current.sa_handler != writeCompleteLines) {
      continue;
    }
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(other, &byDefault, nullptr);
    sigaddset(&others, other);
  }
  ::sigprocmask(SIG_UNBLOCK, &others, nullptr);
  const size_t end = bufferComplete.load();
  size_t from = bufferWritten.load();
  const char* data = bufferData.load();
  while (from < end) {
    ssize_t put = ::write(1, data + from, end - from);
    if (put > 0) {
      from += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && wouldBlock(errno) && waitWritable()) {
      continue;
    } else {
      break;
    }
  }
  ::raise(sig);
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
  // is made only once poll has seen room, and no longer than PIPE_BUF, which
  // then fits without waiting: so the guarded signals, blocked during the
  // write, are never held back by a stalled reader.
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
      put = ::write(1, data + from, n);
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
  for (int sig : kGuardedSignals) {
    struct sigaction current;
    // Ignored by whoever started us (nohup, a background job): it stays so.
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = writeCompleteLines;
    // One-shot, and not blocked in its own handler: a second signal ends
    // the program even while a stalled reader holds up the last lines. The
    // other guarded signals wait until the handler has made them end the
    // program too, so two handlers never write at once.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int other : kGuardedSignals) {
      if (other != sig) sigaddset(&action.sa_mask, other);
    }
    if (::sigaction(sig, &action, nullptr) == 0) signalsGuarded = true;
  }
}

void captureOutput(std::string* sink) {
  flushOutput();
  capture = sink;
}
