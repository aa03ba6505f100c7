#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "tests/support/run_program.h"

/// Plays launchd for the tests: starts one job (a program with its
/// arguments, options.args) and holds its process, as a supervisor with
/// KeepAlive does. The process it started is the job's, its end is the
/// job's, and once it has ended the job can be started again.
class Supervisor {
 public:
  Supervisor(std::string program, RunOptions options)
      : program_(std::move(program)), options_(std::move(options)) {}

  /// Starts the job; false when it could not be started or still runs.
  bool start();
  /// The process the last start made.
  pid_t pid() const { return job_.pid; }
  /// Sends sig to that process, as launchctl kill does.
  bool signal(int sig) const;
  /// Waits for the job to end: its output and how it ended.
  RunResult wait() { return collectOutput(job_); }

 private:
  std::string program_;
  RunOptions options_;
  StartedProgram job_;
};
