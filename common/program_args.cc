#include "common/program_args.h"

#include <string>

#include "common/inherited_signals.h"
#include "common/output.h"
#include "common/sys_file.h"

#ifndef PILVAX_VERSION
#error "the build must define PILVAX_VERSION"
#endif

namespace {

// Shown as given, but on one line: control bytes are written as \xNN.
std::string shownArgument(const char* arg) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char* p = arg; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool is(const char* arg, const char* word) { return std::string(arg) == word; }

// Written straight out: protectOutput and the line buffer are not set up
// yet, and nothing else is printed.
int answer(int fd, const std::string& text, int status) {
  (void)writeAll(fd, text.data(), text.size());
  return status;
}

}  // namespace

const char* programVersion() { return PILVAX_VERSION; }

int answerArguments(int argc, const char* const* argv, const ProgramText& text) {
  if (argc <= 1) return -1;
  const char* first = argv[1];
  if (argc == 2 && (is(first, "--help") || is(first, "-h"))) return answer(1, text.usage, 0);
  if (argc == 2 && is(first, "--version")) {
    return answer(1, std::string(text.name) + " " + programVersion() + "\n", 0);
  }
  // The one that cannot stand: a second one after an answer, else the first.
  const bool firstKnown = is(first, "--help") || is(first, "-h") || is(first, "--version");
  const char* wrong = firstKnown ? argv[2] : first;
  return answer(2,
                std::string(text.name) + ": unexpected argument " + shownArgument(wrong) +
                    " (it takes none; see " + text.name + " --help)\n",
                2);
}

int programMain(int argc, const char* const* argv, const ProgramText& text, void (*job)()) {
  noteInheritedSignals();
  ensureStandardDescriptors();
  const int answered = answerArguments(argc, argv, text);
  if (answered >= 0) return answered;
  protectOutput();
  job();
  flushOutput();
  return 0;
}
