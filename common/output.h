#pragma once

// The one way lines reach standard output. Lines are buffered and written
// with write(2); a failed write (a closed pipe) is dropped, never fatal.

#include <initializer_list>
#include <string>
#include <string_view>

/// Prints one line: the items joined by one space, then a line feed.
void printLine(std::initializer_list<std::string_view> items);

/// Writes out everything buffered. Must be called before any child starts
/// and before the program ends.
void flushOutput();

/// Ignores SIGPIPE, so a broken standard output cannot kill the program.
/// Children still start with default dispositions.
void ignoreBrokenPipe();

/// Tests only: while `sink` is set, lines are appended to it instead of
/// being written to standard output. Pass nullptr to restore.
void captureOutput(std::string* sink);
