#pragma once

#include <string_view>

/// True when `name`, appended to a directory with its "." and ".."
/// components resolved as text, stays inside that directory. Components are
/// split on "/" only; a ".." at the top level escapes. A leading "/" stays
/// inside, since the name is appended, not resolved from the root.
bool entryStaysInside(std::string_view name);
