#pragma once

#include <string>

/// Removes path and everything below it without following any symbolic link:
/// a link is removed, its target stays. A trailing "/" is ignored.
/// Returns 0, or the error number of the first failure (the rest is still tried).
int removeTree(const std::string& path);
