#pragma once

#include <cstddef>
#include <string_view>

/// Calls visit(part, end) for each non-empty component of path, split on "/"
/// only, in order; `end` is the offset just past the component, so
/// path.substr(0, end) is the path up to and including it. Returns false as
/// soon as visit does, else true.
template <typename Visit>
bool forEachComponent(std::string_view path, Visit&& visit) {
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start && !visit(path.substr(start, end - start), end)) return false;
    start = end + 1;
  }
  return true;
}
