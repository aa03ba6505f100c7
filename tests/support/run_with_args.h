#pragma once

#include <string>
#include <vector>

#include "tests/support/run_program.h"

/// runProgram with arguments: a small script written into `dir` (an
/// absolute folder ending in "/") execs `program` with `args`. A program
/// without a "/" is looked up on PATH.
RunResult runWithArgs(const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args, const RunOptions& options = {});

/// True when PATH holds an executable of that name.
bool onPath(const std::string& name);

/// The command that prints and checks SHA-256 sums in the common
/// "<hex>  <name>" form on this system (sha256sum, or shasum on a Mac), or
/// an empty list when neither is installed.
std::vector<std::string> sha256Command();
