#pragma once

// A node of an installation is a process of the same user whose executable
// is the installation's go-pilvax, by identity (device and inode), not by
// name: a second one would fight the first for its ports and data, and an
// installation whose node runs must not be removed under it.

#include <sys/types.h>

#include <string>

/// The id of a running process of this user whose executable is the
/// regular file `name` in the directory open as dirFd (AT_FDCWD: the
/// working directory), a link followed only when followLink. 0 when none
/// runs, there is no such file, or the system cannot tell.
pid_t runningProcessOf(int dirFd, const std::string& name, bool followLink);
