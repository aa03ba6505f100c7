#pragma once

#include <string>

/// Copies source to dest in fixed-size chunks. On failure prints exactly one
/// line ("source or dest is null", or the open, read or write error) and
/// returns false. dest is created with mode 0600: it is a secret key.
bool copyFile(const std::string& source, const std::string& dest);
