#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sys_file.h"

struct RunOptions {
  std::vector<std::string> args;       // after argv[0], which is the program's path
  std::string cwd;                     // empty: the test's own
  std::vector<std::string> extraEnv;   // NAME=VALUE, added to (or replacing in) the environment
  bool replacePath = false;            // when true, PATH is set to `path`
  std::string path;
  bool closedStdout = false;           // standard output is a pipe whose read end is closed
  bool noStdout = false;               // descriptor 1 is not open at all
  int dropToUid = -1;                  // run as this uid/gid (tests run as root)
  bool ignoreChildSignal = false;      // start it with SIGCHLD ignored
  // Whatever this test binary was started with (nohup, an ignored SIGINT, a
  // blocked mask): these signals reach the program at their default
  // disposition and unblocked, or ignored.
  std::vector<int> defaultSignals;
  std::vector<int> ignoredSignals;
  long addressSpaceMb = 0;             // when > 0, RLIMIT_AS for the program
  long fileSizeLimit = 0;              // when > 0, RLIMIT_FSIZE in bytes for the program
  bool nonBlockingStdout = false;      // the standard output pipe is O_NONBLOCK
  std::string stdoutFile;              // when set, standard output appends to this file
  int stdoutFd = -1;                   // when >= 0, standard output is this descriptor (a pty)
  int umask = -1;                      // when >= 0, the program starts with this umask
  std::string stdinData;               // what the standard input pipe holds (at most a pipe's worth)
};

struct RunResult {
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
  int exitStatus = -1; // exit code, or -1 when killed by a signal
  int termSignal = 0;  // the signal that ended it, or 0
};

/// This process's environment with options.extraEnv and PATH set as the
/// options say (an entry replaces one of the same name).
std::vector<std::string> buildEnvironment(const RunOptions& options);

/// Runs program (with options.args) to its end and collects its output. Waits
/// until both pipes reach end of file, so a node it started has finished
/// writing its record too (the stand-in node exits at once).
RunResult runProgram(const std::string& program, const RunOptions& options = {});

/// A program started by startProgram, for tests that act while it runs.
struct StartedProgram {
  pid_t pid = -1;
  Fd out;  // read end of its standard output (unless options.stdoutFile or stdoutFd)
  Fd err;  // read end of its standard error
  bool reaped = false;
  int status = 0;
};

/// Starts program as runProgram does; false when it could not be started.
bool startProgram(const std::string& program, const RunOptions& options, StartedProgram& started);

/// Waits for the program itself to end (not for what it left running);
/// true once it has, with `status` set.
bool waitForExit(StartedProgram& started);

/// Reads both streams to end of file, then waits for the program. When set,
/// onOutput is called after each piece of standard output with all of it so far.
RunResult collectOutput(StartedProgram& started,
                        const std::function<void(const std::string&)>& onOutput = {});

/// Copies program to path, executable by everyone, and returns path. A run as
/// another user (RunOptions::dropToUid) starts the copy: the build folder may
/// lie below a home folder that user cannot enter.
std::string programCopyForAnotherUser(const std::string& program, const std::string& path);

/// True when this test binary runs under AddressSanitizer, which needs more
/// address space than a limit leaves.
bool underAddressSanitizer();

/// Splits output into lines, each without its line feed.
std::vector<std::string> outputLines(const std::string& out);
