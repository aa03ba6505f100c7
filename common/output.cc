#include "common/output.h"

#include <unistd.h>

#include <csignal>

#include "common/sys_file.h"

namespace {

// Fully buffered: progress lines of a large archive cost one write per
// buffer, not one per line.
constexpr size_t kFlushAt = 64 * 1024;

std::string& pending() {
  static std::string buffer;
  return buffer;
}

std::string* capture = nullptr;

// On a terminal each line shows as it is printed; into a pipe or a file the
// lines go out a buffer at a time.
bool lineByLine() {
  static const bool terminal = ::isatty(1) == 1;
  return terminal;
}

}  // namespace

void printLine(std::initializer_list<std::string_view> items) {
  std::string& out = capture ? *capture : pending();
  bool first = true;
  for (std::string_view item : items) {
    if (!first) out.push_back(' ');
    out.append(item);
    first = false;
  }
  out.push_back('\n');
  if (!capture && (out.size() >= kFlushAt || lineByLine())) flushOutput();
}

void flushOutput() {
  std::string& out = pending();
  if (out.empty()) return;
  // A closed or broken standard output must not stop the installation.
  (void)writeAll(1, out.data(), out.size());
  out.clear();
}

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void captureOutput(std::string* sink) {
  flushOutput();
  capture = sink;
}
