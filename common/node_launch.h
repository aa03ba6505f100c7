#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/records.h"

/// File name of the node executable in the installation directory.
extern const char* const exeFilename;

/// The node's long-running command line; the empty slots (5, 7, 9, 13, 15,
/// 18) are filled from the record at each start.
extern const std::array<const char*, 19> nodeArgs;

/// The 20-string argument vector: program path, then the 19 filled slots.
std::vector<std::string> nodeArgv(const startupParameter& record);

/// The file a start runs: Dir + exeFilename, or, when that holds no "/",
/// what the PATH search finds for it. False when the search finds nothing.
bool nodeProgram(const startupParameter& record, std::string& path);

/// Starts Dir + exeFilename without waiting. On failure returns false with
/// the text to print ("fork/exec PATH: description" or the "exec: " text).
bool startNode(const startupParameter& record, std::string& failure);

/// Becomes the node in this process, started as startNode starts it (the
/// same program, arguments, standard descriptors, environment, signal
/// dispositions and working directory). Returns only on failure, false
/// with the text startNode would give.
bool execNode(const startupParameter& record, std::string& failure);
