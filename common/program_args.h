#pragma once

// What both programs do with their command line. Every run of the
// installer deletes a directory, so an argument is never ignored: --help,
// -h and --version answer and end the run, a program's own option (the
// restarter's --foreground) runs its job for it, anything else is refused,
// and then no file is read, made or started.

/// What one program says about itself.
struct ProgramText {
  const char* name;   // as the release names the file
  const char* usage;  // printed for --help, ending in a line feed
};

/// A program's one option of its own, given alone, and the job it runs in
/// place of the usual one; the job returns the exit status.
struct ProgramOption {
  const char* name;
  int (*job)();
};

/// What answerArguments returns for a run that does its job, or the option's.
constexpr int kDoTheJob = -1;
constexpr int kDoTheOption = -2;

/// The version the build gave the programs.
const char* programVersion();

/// Answers the arguments after argv[0], if any: the usage or the version
/// on standard output (status 0), or one line on standard error naming
/// the first argument not understood (status 2). Returns kDoTheJob when
/// there are none, kDoTheOption when the only one is `option`'s name, else
/// the exit status.
int answerArguments(int argc, const char* const* argv, const ProgramText& text,
                    const ProgramOption* option = nullptr);

/// A program's whole main: the signals it was given, the standard
/// descriptors, its arguments, the signal protection of its output, then
/// `job` (status 0) or the option's job, then the last lines.
int programMain(int argc, const char* const* argv, const ProgramText& text, void (*job)(),
                const ProgramOption* option = nullptr);
