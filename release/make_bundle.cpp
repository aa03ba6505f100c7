// The release tool's command line: parses it and calls release/bundle.
//
//   make_bundle --node PATH --restarter PATH --installer PATH
//               --pilvax-json PATH [--bootnodes PATH] --version VERSION
//               --out DIR [--host-build]
//   make_bundle --check PROGRAM
//   make_bundle --help
// The second form runs only the macOS checks a release's programs must pass,
// with the signature's identifier taken from PROGRAM's file name.

#include <cstdio>
#include <map>
#include <string>

#include "release/bundle.h"

namespace {

// The exit statuses promised in kHelp; change both together.
constexpr int kMade = 0;
constexpr int kRefused = 1;
constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "usage: make_bundle --node PATH --restarter PATH --installer PATH --pilvax-json PATH "
    "[--bootnodes PATH] --version VERSION --out DIR [--host-build], or make_bundle --check "
    "PROGRAM";

constexpr const char* kHelp =
    "\n"
    "Makes a macOS release in DIR: the folder NAME-VERSION-macos (installer, install\n"
    "archive, config template, OPERATORS.md, SHA256SUMS) and its .tar.gz beside it,\n"
    "then prints where they are and the archive's SHA-256 line. --check PROGRAM runs\n"
    "only the checks a release's program must pass and prints nothing when it passes.\n"
    "VERSION must be the version the installer and the restarter were built with.\n"
    "\n"
    "Exit status: 0 made (or passed), 1 refused or failed (one line on standard\n"
    "error says why; nothing is left under a final name), 2 a usage error.\n"
    "The release engineer's guide is docs/releasing.md in the project's sources.\n";

constexpr const char* kHostBuildWarning =
    "make_bundle: warning: --host-build: the programs are not checked for macOS; "
    "this release is for tests and demos on this machine, not for operators";

void say(std::FILE* to, const std::string& line) {
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
}

// Turns a failure into its one line on standard error and the status to exit with, so callers can
// return it directly.
int refused(const BundleError& error) {
  say(stderr, "make_bundle: " + error.text);
  return kRefused;
}

// Also prints the usage line, unlike refused, because here the command line itself is at fault and
// nothing has been started.
int usageError(const std::string& text) {
  say(stderr, "make_bundle: " + text);
  say(stderr, kUsage);
  return kUsageError;
}

using Flags = std::map<std::string, std::string>;

// Empty on success, else what is wrong with the command line.
std::string parseArgs(int argc, char** argv, Flags& flags) {
  static const char* const withValue[] = {
      "--node", "--restarter", "--installer", "--pilvax-json", "--bootnodes", "--version", "--out"};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    bool takesValue = false;
    // The whole argument must equal a flag, so `--out=DIR` is unknown; a value has to be the next
    // argument.
    for (const char* k : withValue) takesValue = takesValue || flag == k;
    if (!takesValue && flag != "--host-build") return "unknown argument " + flag;
    if (flags.count(flag)) return flag + " given twice";
    if (!takesValue) {
      // The entry's presence is the answer, not its value: run tests it with count.
      flags[flag] = "";
      continue;
    }
    if (i + 1 >= argc) return flag + " needs a value";
    // Takes the next argument as it stands and steps over it, so a value that looks like a flag is
    // still a value: `--out --version` stores "--version" under --out.
    flags[flag] = argv[++i];
  }
  // --bootnodes and --host-build are absent here because they are optional.
  for (const char* required :
       {"--node", "--restarter", "--installer", "--pilvax-json", "--version", "--out"}) {
    if (!flags.count(required)) return std::string("missing ") + required;
  }
  return "";
}

int run(int argc, char** argv) {
  // Without arguments this is empty and falls through to parseArgs, which reports --node as
  // missing.
  const std::string first = argc >= 2 ? argv[1] : "";
  // Help is given only when asked for alone. With further arguments it reaches parseArgs and is an
  // unknown argument.
  if (argc == 2 && (first == "--help" || first == "-h")) {
    say(stdout, std::string(kUsage) + "\n" + kHelp);
    return kMade;
  }
  // Recognised only in first place, and before parseArgs, which does not know this flag.
  if (first == "--check") {
    if (argc != 3) {
      return usageError(argc == 2 ? "--check needs a value"
                                  : "--check takes one program, nothing else");
    }
    if (auto error = checkProgram(argv[2])) return refused(*error);
    return kMade;
  }
  Flags flags;
  const std::string wrong = parseArgs(argc, argv, flags);
  if (!wrong.empty()) return usageError(wrong);
  BundleRequest request;
  // parseArgs has made sure the required flags exist, so these lookups find real values.
  request.node = flags["--node"];
  request.restarter = flags["--restarter"];
  request.installer = flags["--installer"];
  request.pilvaxJson = flags["--pilvax-json"];
  // Looked up only if given, so that an absent flag leaves the request's own default in place.
  if (flags.count("--bootnodes")) request.bootnodes = flags["--bootnodes"];
  request.version = flags["--version"];
  request.out = flags["--out"];
  request.hostBuild = flags.count("--host-build") != 0;
  // Goes to standard error, which keeps standard output to the three result lines below.
  if (request.hostBuild) say(stderr, kHostBuildWarning);

  BundleMade made;
  if (auto error = makeBundle(request, made)) return refused(*error);
  // Printed after makeBundle has succeeded, so a script never sees paths of a refused release.
  say(stdout, "release folder: " + made.folder);
  say(stdout, "archive: " + made.archive);
  say(stdout, made.archiveSumLine);
  return kMade;
}

}  // namespace

int main(int argc, char** argv) {
  // say ignores write errors, so they are collected here. The flush forces buffered lines out
  // while the status can still change; a success then becomes 1, and a status of 1 or 2 stays as
  // it was.
  const int status = run(argc, argv);
  // A full disk or a closed pipe on standard output is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return status == kMade ? kRefused : status;
  return status;
}
