#include "common/program_args.h"

#include <string>

#include "common/inherited_signals.h"
#include "common/output.h"
#include "common/sys_file.h"
#include "common/version_mark.h"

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

// The version is printed from inside the mark, so that no build can drop the
// mark and keep the version.
extern const char kMarkedVersion[];
const char kMarkedVersion[] = PILVAX_VERSION_MARK PILVAX_VERSION;

const char* programVersion() { return kMarkedVersion + sizeof PILVAX_VERSION_MARK - 1; }

int answerArguments(int argc, const char* const* argv, const ProgramText& text,
                    const ProgramOption* option) {
  if (argc <= 1) return kDoTheJob;
  const char* first = argv[1];
  const bool isOption = option && is(first, option->name);
  if (argc == 2 && isOption) return kDoTheOption;
  if (argc == 2 && (is(first, "--help") || is(first, "-h"))) return answer(1, text.usage, 0);
  if (argc == 2 && is(first, "--version")) {
    return answer(1, std::string(text.name) + " " + programVersion() + "\n", 0);
  }
  // The one that cannot stand: a second one after an answer, else the first.
  const bool firstKnown =
      isOption || is(first, "--help") || is(first, "-h") || is(first, "--version");
  const char* wrong = firstKnown ? argv[2] : first;
  const std::string takes = option ? std::string("only ") + option->name : "none";
  return answer(2,
                std::string(text.name) + ": unexpected argument " + shownArgument(wrong) +
                    " (it takes " + takes + "; see " + text.name + " --help)\n",
                2);
}

int programMain(int argc, const char* const* argv, const ProgramText& text, void (*job)(),
                const ProgramOption* option) {
  noteInheritedSignals();
  ensureStandardDescriptors();
  const int answered = answerArguments(argc, argv, text, option);
  if (answered >= 0) return answered;
  protectOutput();
  int status = 0;
  if (answered == kDoTheOption) {
    status = option->job();
  } else {
    job();
  }
  flushOutput();
  return status;
}
