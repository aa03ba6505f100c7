#pragma once

// The one way lines reach standard output. Lines are buffered and written
// with write(2). A full pipe, non-blocking or not, is waited for; an output
// that is closed, broken or refuses the bytes (a full disk, a file-size
// limit) drops them, which is never fatal.

#include <initializer_list>
#include <string>
#include <string_view>

/// Prints one line: the items joined by one space, then a line feed.
void printLine(std::initializer_list<std::string_view> items);

/// Writes out everything buffered. Must be called before any child starts
/// and before the program ends.
void flushOutput();

/// Called first in main. Ignores SIGPIPE and SIGXFSZ, so that a broken
/// standard output or a file-size limit fails the write instead of ending
/// the program. Makes SIGTERM, SIGINT and SIGHUP write the complete lines
/// still buffered before they take their usual effect; one the program was
/// started with ignored stays ignored. That flush takes about two seconds
/// at most, and a second such signal ends it as soon as the output takes
/// nothing. Takes SIGALRM, to cut short a write that a stalled reader
/// holds up. Children start with the dispositions the program was given
/// (inherited_signals.h).
void protectOutput();

/// Tests only: while `sink` is set, lines are appended to it instead of
/// being written to standard output. Pass nullptr to restore.
void captureOutput(std::string* sink);
