#pragma once

#include <string_view>

#include "common/path_components.h"

/// True when `name`, appended to a directory with its "." and ".."
/// components resolved as text, stays inside that directory. Components are
/// split on "/" only; a ".." at the top level escapes. A leading "/" stays
/// inside, since the name is appended, not resolved from the root.
bool entryStaysInside(std::string_view name);

/// True when the extraction writes the entry `name` at all: it stays
/// inside, and it is not in the macOS archiver's metadata folder.
bool entryIsExtracted(std::string_view name);

/// Calls visit(top, isDirectory) for each name at the top of the directory
/// that extracting the entry `name` puts there, walking it as the
/// extraction does: a directory entry makes every folder on its way ("a" of
/// "a/b/", and of "a/../b/" both "a" and "b"), a file entry only its file,
/// when that stands at the top ("a" of "./a", "b" of "c/../b").
template <typename Visit>
void forEachTopOfEntry(std::string_view name, bool directory, Visit&& visit) {
  size_t depth = 0;
  forEachComponent(name, [&](std::string_view part, size_t end) {
    if (part == ".") return true;
    if (part == "..") {
      if (depth > 0) --depth;
      return true;
    }
    const bool last = name.find_first_not_of('/', end) == std::string_view::npos;
    if (depth++ == 0 && (directory || last)) visit(part, directory);
    return true;
  });
}
