/*
 * Passes arguments to a program by way of a generated shell script, because runProgram gives none,
 * and finds commands on PATH by walking its folders.
 */
#include "tests/support/run_with_args.h"

#include <unistd.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace {

// A single quote cannot stand inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

RunResult runWithArgs(const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args, const RunOptions& options) {
  static int serial = 0;
  std::string script = "#!/bin/sh\nexec " + shellQuoted(program);
  for (const std::string& arg : args) script += " " + shellQuoted(arg);
  // The counter spans all calls in this process, so a later run does not overwrite an earlier
  // script in the same folder.
  const std::string path = dir + "run-" + std::to_string(++serial) + ".sh";
  writeTestFile(path, script + "\n", 0755);
  return runProgram(path, options);
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    // An empty PATH entry means the current directory, also at the end: "/bin:" tries "/bin", then
    // ".".
    const std::string folder = end > start ? rest.substr(start, end - start) : ".";
    if (::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> sha256Command() {
  if (onPath("sha256sum")) return {"sha256sum"};
  if (onPath("shasum")) return {"shasum", "-a", "256"};
  return {};
}
