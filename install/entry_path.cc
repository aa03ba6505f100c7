#include "install/entry_path.h"

namespace {

// The macOS archiver's metadata folder; matched as a plain prefix.
constexpr std::string_view kMacMetadata = "__MACOSX";

}  // namespace

bool entryStaysInside(std::string_view name) {
  size_t depth = 0;
  return forEachComponent(name, [&](std::string_view part, size_t) {
    if (part == "..") return depth-- > 0;
    if (part != ".") ++depth;
    return true;
  });
}

bool entryIsExtracted(std::string_view name) {
  return name.substr(0, kMacMetadata.size()) != kMacMetadata && entryStaysInside(name);
}
