#pragma once

#include <functional>
#include <string>

/// Removes path and everything below it without following any symbolic link:
/// a link is removed, its target stays. A trailing "/" is ignored. The
/// removal stays on path's file system: a directory of another one mounted
/// below (or bound there from elsewhere) is left whole, which fails with
/// EXDEV. Each directory is read a few times at most, so entries that keep
/// appearing end the removal with a failure instead of holding it up.
/// Returns 0, or the error number of the first failure (the rest is still tried).
int removeTree(const std::string& path);

/// removeTree that calls atPassEnd with a directory's descriptor each time a
/// pass over it has removed something, before the next one: tests add
/// entries there as another process would.
int removeTreeWatched(const std::string& path, const std::function<void(int dirFd)>& atPassEnd);
