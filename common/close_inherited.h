#pragma once

#include <spawn.h>

/// Open in this process and meant to survive an exec.
bool inheritable(int fd);

/// Adds a close action for each descriptor from 3 up that would survive an
/// exec, captureFd excepted: everything of ours is close-on-exec, so this
/// catches what the process inherited. Returns 0 or the error number.
int addCloseEachInherited(posix_spawn_file_actions_t* actions, int captureFd);

/// Sets close-on-exec on each descriptor from 3 up that would survive an
/// exec: what the process inherited.
void markInheritedCloseOnExec();
