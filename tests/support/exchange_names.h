#pragma once

#include <string>

/// Atomically exchanges the entries at two paths; false where the system
/// cannot (tests of races then skip).
bool exchangeNames(const std::string& a, const std::string& b);
