#pragma once

#include <string>

/// Extracts dir + tmpZip into dir, printing the archive path and one
/// "unzip: " line per file. False only when the archive cannot be opened
/// or its central directory cannot be read.
bool unzip();

/// The same, on an explicit directory (ending in "/") and archive name.
bool unzipArchive(const std::string& installDir, const std::string& archiveName);
