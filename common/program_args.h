#pragma once

// What both programs do with their command line. Every run of the
// installer deletes a directory, so an argument is never ignored: --help,
// -h and --version answer and end the run, anything else is refused, and in
// neither case is a file read, made or started.

/// What one program says about itself.
struct ProgramText {
  const char* name;   // as the release names the file
  const char* usage;  // printed for --help, ending in a line feed
};

/// The version the build gave the programs.
const char* programVersion();

/// Answers the arguments after argv[0], if any: the usage or the version
/// on standard output (status 0), or one line on standard error naming
/// the first argument not understood (status 2). Returns -1 when there are
/// none and the program does its job, else the exit status.
int answerArguments(int argc, const char* const* argv, const ProgramText& text);

/// A program's whole main: the standard descriptors, its arguments, the
/// signal protection of its output, then `job`, then the last lines.
int programMain(int argc, const char* const* argv, const ProgramText& text, void (*job)());
