#pragma once

#include <string>

struct PathProbe {
  bool exists = false;
  std::string error;  // empty unless the question could not be answered
};

/// Whether something exists at path, following symbolic links. Absence
/// (ENOENT) is no error; any other failure gives "stat PATH: description".
PathProbe PathExists(const std::string& path);
