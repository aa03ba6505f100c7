#pragma once

// The operator's guide as the release carries it: a plain file beside the
// installer, read in TextEdit or less on a Mac that may have no network and
// no copy of the project's sources.

#include <string>
#include <string_view>

/// The guide's name in the release folder, which --help of both programs gives.
constexpr const char* kGuideName = "OPERATORS.md";

/// The guide as written in the sources (docs/operators.md), built into the tool.
std::string_view operatorsGuideSource();

/// The guide with every link made readable without following it: a link to
/// a section of the guide becomes its text, a web link its text and then its
/// address in parentheses, a link to another file of the project's docs its
/// text and then where that file lies in the sources. Code (indented lines,
/// fenced blocks, `spans`) is left as it is.
std::string offlineGuide(std::string_view markdown);
