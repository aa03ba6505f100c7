#pragma once

// The one way lines reach standard output: a LineOutput over descriptor 1.
//
// The rules of a LineOutput:
// - A line is its items joined by one space, then a line feed. It waits in
//   a buffer of fixed size, written out when the next line does not fit, on
//   flush(), and after every line on a terminal, where each line shows as
//   it is printed. A line longer than the buffer is written straight
//   through, after what the buffer held.
// - A full output, blocking or not, is waited for. An output that is
//   closed, broken or refuses the bytes (a full disk, a file-size limit)
//   drops them, which is never fatal.
// - Into anything but a regular file a write is made once poll sees room,
//   is at most PIPE_BUF long, and is cut short by a repeating 200 ms slice
//   of the write timer (once protectOutput has set it up): a terminal
//   nobody reads may take part of a write and hold up the rest.
// - The output protectOutput guards is written with SIGTERM, SIGINT and
//   SIGHUP blocked during each write and the count that follows it, so a
//   handler never writes again what a write took; they wait about one
//   slice at most. Such a signal writes out the bytes still pending, whole
//   lines only (the rest of one written straight through included), then
//   takes its default action, which ends the program. That flush takes about two
//   seconds at most; while a second of the three waits, a slice in which
//   the output takes nothing gives the reader one more, and the next ends
//   the program by the second.

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

class LineOutput {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  /// Lines to `fd`, which is neither owned nor closed. Whether it is a
  /// terminal or a regular file is judged here, once.
  explicit LineOutput(int fd);
  /// No longer the output the signals write out, should it have been.
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  /// Prints one line: the items joined by one space, then a line feed.
  void print(std::initializer_list<std::string_view> items);

  /// Writes out everything buffered.
  void flush();

 private:
  friend struct SignalFlush;

  // Writes [written_, complete_) of data_, then points them at an empty
  // buffer again.
  void writePending();

  const int fd_;
  const bool terminal_;
  const bool mayWait_;  // anything but a regular file may hold up a write
  const std::unique_ptr<char[]> buffer_;
  // What a signal's handler sees: bytes [written_, complete_) of data_ are
  // whole lines not yet written, data_ being the buffer or a line written
  // straight through. They change only in an order that keeps that true
  // at every instant. Lock-free atomics are safe to read in a handler.
  std::atomic<const char*> data_;
  std::atomic<size_t> written_{0};
  std::atomic<size_t> complete_{0};
  static_assert(std::atomic<const char*>::is_always_lock_free &&
                    std::atomic<size_t>::is_always_lock_free,
                "the signal handler reads these");
};

/// The output on descriptor 1, made on first use.
LineOutput& standardOutput();

/// Prints one line on standard output (see LineOutput::print).
void printLine(std::initializer_list<std::string_view> items);

/// Writes out everything buffered for standard output. Must be called
/// before any child starts and before the program ends.
void flushOutput();

/// Called first in main, after noteInheritedSignals. Ignores SIGPIPE and
/// SIGXFSZ, so that a broken output or a file-size limit fails the write
/// instead of ending the program; takes SIGALRM for the write timer; makes
/// SIGTERM, SIGINT and SIGHUP write out `out` as the rules above say. One
/// of the three the program was started with ignored stays ignored.
/// Children start with the dispositions the program was given
/// (inherited_signals.h).
void protectOutput(LineOutput& out = standardOutput());

/// Tests only: while `sink` is set, lines are appended to it instead of
/// being written to standard output. Pass nullptr to restore.
void captureOutput(std::string* sink);
