#pragma once

#include <sys/types.h>

/// The process list as /proc shows it, where the system mounts one: a
/// process of this user (its effective user id) whose executable,
/// /proc/PID/exe, is the file of this device and inode, this process
/// aside. True with its id when one is found. A process whose executable
/// the user may not look at is passed over, and so is a zombie; false also
/// when there is no /proc.
bool findExecutableInProcFs(dev_t dev, ino_t ino, pid_t& pid);
