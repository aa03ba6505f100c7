#pragma once

// Where the installer may delete and write: decided on what paths lead to
// (device and inode, owners and modes seen component by component), never on
// their text, so that a link, a bind mount or ".." cannot pass for another
// place.

#include <sys/types.h>

#include <string>
#include <vector>

#include "install/file_id.h"
#include "install/install_dir_policy.h"

/// Whether the existing installation directory may be deleted. Refuses
/// (false, with a reason naming the path) when it is the root, the working
/// directory or one of its ancestors, or when the key file's path or the file
/// it links to lies inside it, also when no such file exists.
bool mayRemoveInstallDir(const std::string& installDir, const std::string& keyFile,
                         std::string& reason);

/// The same refusals for the directory the run is about to write into, open
/// as dirFd: ".." in installDir can lead somewhere else once its missing
/// parts have been made.
bool mayInstallInto(int dirFd, const std::string& installDir, const std::string& keyFile,
                    std::string& reason);

/// False, with a reason naming the place, when another user could replace a
/// component of installDir (the directory itself included) before or during
/// the run: a folder writable by everyone without the sticky bit holds it, or
/// a component inside a sticky or everyone-writable folder belongs to a user
/// other than root and this one. Links are followed as the system would
/// follow them, and each one is judged as a component itself. Given the
/// directory the run made and holds open as madeDirFd, the path must also
/// lead to that very directory, with every component in place.
bool parentsAreSafe(const std::string& installDir, std::string& reason, int madeDirFd = -1);
