#pragma once

// Reading a file below a rooted handle as the installer does: opened through
// the handle, read up to the small-file limit.

#include <string_view>

#include "common/file_read.h"
#include "common/sys_file.h"
#include "install/rooted_dir.h"

/// The file `name` below root; a failed open is kFailed with op "open".
inline FileRead readBelow(RootedDir& root, std::string_view name) {
  Fd fd;
  if (int err = root.openForReading(name, fd)) {
    FileRead failed;
    failed.err = err;
    failed.op = "open";
    return failed;
  }
  return readBounded(fd.get(), static_cast<size_t>(kSmallFileLimit));
}
