#pragma once

#include <string>

/// Decides whether the existing installation directory may be deleted.
/// Refuses (returns false with a plain reason that names the path) when
/// its real path is the file-system root, the working directory or one of
/// its ancestors, or a directory that holds the configured key file.
bool mayRemoveInstallDir(const std::string& installDir, const std::string& keyFile,
                         std::string& reason);

/// The decision on already resolved absolute paths, for tests of cases that
/// must never be run for real (the root).
bool mayRemoveResolved(const std::string& realDir, const std::string& realCwd,
                       const std::string& realKeyFile, std::string& reason);
