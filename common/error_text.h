#pragma once

#include <string>
#include <string_view>

/// The system's description of an error number, all in lower case
/// ("no such file or directory", "permission denied").
std::string systemDescription(int err);

/// "OP PATH: description", the form of every file-system and start error.
std::string pathErrorText(std::string_view op, std::string_view path, int err);
