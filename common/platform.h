#pragma once

// What differs between the systems the programs run on, in one place: one
// source file per system, picked by the build. The portable one uses only
// what every supported system has, down to macOS 11.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

/// Flags for opening a directory only to look names up in it (and fstat
/// it): no read permission is needed where the system allows that.
/// O_DIRECTORY and O_CLOEXEC are included.
int lookupOpenFlags();

/// The open flag that refuses a symbolic link anywhere in a relative path
/// of several components (in place of O_NOFOLLOW, which the system refuses
/// beside it), or 0 where the system has none.
int noLinkOnTheWayFlag();

/// Whether the entry name in the directory at is the root of a mount, also
/// one of a folder bound from elsewhere on the same file system (which
/// shares the device number). False where the system cannot tell.
bool isMountRoot(int at, const char* name);

/// Whether every local user may write into a directory of this status:
/// the others-write bit, and on macOS also group write for the group every
/// local user belongs to (staff, gid 20).
bool writableByEveryUser(const struct stat& st);

/// Whether an access control list on the directory open as fd (a lookup
/// open will do) lets a user or group besides its owner add or remove
/// entries, which the mode bits do not show. False where the system has no
/// such lists, or they cannot be read.
bool aclLetsOthersWrite(int fd);

/// Flags the spawn attribute needs beside the caller's own.
short spawnAttrFlags();

/// Adds the file actions that leave the child no descriptor but 0, 1 and
/// 2 (captureFd, when not -1, is duplicated onto 1 and 2 by the caller).
/// Returns 0 or the error number.
int addCloseTheRest(posix_spawn_file_actions_t* actions, int captureFd);

/// Looks for a running process of this user (its effective user id) whose
/// executable is the file of this device and inode, this process aside.
/// True with its id when one is found. A process the user cannot inspect
/// is passed over, as not the user's. False where the system gives no way
/// to tell.
bool findRunningExecutable(dev_t dev, ino_t ino, pid_t& pid);
