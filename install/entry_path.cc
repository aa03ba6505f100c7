/*
 * Tracks depth below the directory: "a/../.." goes to 1, 0, then fails.
 */
#include "install/entry_path.h"

#include "common/path_components.h"

bool entryStaysInside(std::string_view name) {
  size_t depth = 0;
  return forEachComponent(name, [&](std::string_view part, size_t) {
    if (part == "..") return depth-- > 0;
    if (part != ".") ++depth;
    return true;
  });
}
