#pragma once

// Starting children: always posix_spawn on an explicit path, never a shell.

#include <string>
#include <sys/types.h>
#include <vector>

/// Looks a bare command name up on PATH as a shell does (an empty entry is
/// the working directory); true with the full path when an executable
/// regular file is found.
bool findOnPath(const std::string& name, std::string& found);

/// Starts `path` with `argv` (argv[0] included). The child gets /dev/null as
/// standard input, the signal dispositions this program was started with
/// (inherited_signals.h), an empty signal mask and no
/// descriptor but 0, 1 and 2. When captureFd >= 0 it becomes the child's
/// standard output and standard error, else the caller's are inherited.
/// Standard output is flushed first. Returns 0 or the error number of the
/// failed start (EINVAL for a NUL byte in the path or an argument).
int spawnChild(const std::string& path, const std::vector<std::string>& argv, int captureFd,
               pid_t& pid);

/// Becomes `path` with `argv` (argv[0] included), in this same process: no
/// fork, so whoever started us holds the program's own process. It gets
/// what spawnChild gives a child with the caller's output: /dev/null as
/// standard input, standard output and error as they are, the signal
/// dispositions this program was started with, an empty signal mask, no
/// descriptor but 0, 1 and 2, this environment. Standard output is flushed
/// first. Returns only on failure, with the error number (EINVAL for a NUL
/// byte), the program's own output protection set up again.
int execProgram(const std::string& path, const std::vector<std::string>& argv);

/// Runs a program to its end with empty standard input and its standard
/// output and standard error sent to the null device. A name without "/" is
/// looked up on PATH. True only when it started and exited with status 0;
/// false when the null device cannot be opened.
bool runQuietly(const std::string& program, const std::vector<std::string>& args);

/// Restores the default SIGCHLD disposition: a launcher that ignores it would
/// make the system reap our children and hide their exit status.
void restoreChildStatus();
