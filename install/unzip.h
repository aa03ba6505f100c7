#pragma once

#include <string>

#include "common/sys_file.h"
#include "install/rooted_dir.h"

/// Extracts the archive archiveName, a file in root, into root, printing
/// the archive's shown path and one "unzip: " line per file. Every file is
/// written through root as a new file. False only when the archive cannot
/// be opened or its central directory cannot be read.
bool unzip(RootedDir& root, const std::string& archiveName);

/// The extraction of unzip from an archive already open (not printing its
/// path), named archivePath in messages.
bool unzipOpened(Fd archive, const std::string& archivePath, RootedDir& root);
