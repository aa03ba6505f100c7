#pragma once

#include <string>

#include "common/error_text.h"

struct PathProbe {
  bool exists = false;
  PathError error;  // failed() only when the question could not be answered
};

/// Whether something exists at path, following symbolic links. Absence
/// (ENOENT) is no error; any other failure is the stat's error on path.
PathProbe PathExists(const std::string& path);
