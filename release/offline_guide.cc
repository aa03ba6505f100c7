/*
 * Rewrites Markdown links as plain text, one line at a time. offlineGuide decides whether a line
 * is code and copies it unchanged, or hands it to convertLine, which walks it by character, copies
 * code spans whole and replaces each complete link with what readable makes of it. The one state
 * carried between lines is whether a fenced block is open, so a link split over two lines is not
 * recognised.
 */
#include "release/offline_guide.h"

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of `s`, so a shorter string just compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool isWebAddress(std::string_view target) {
  return startsWith(target, "https://") || startsWith(target, "http://") ||
         startsWith(target, "mailto:");
}

// What a link reads as once it cannot be followed.
std::string readable(std::string_view text, std::string_view target) {
  if (target.empty() || target[0] == '#') return std::string(text);
  if (isWebAddress(target)) {
    // Avoids printing the address twice when it is its own link text.
    if (text == target) return std::string(text);
    return std::string(text) + " (" + std::string(target) + ")";
  }
  // Drops the section: "releasing.md#top" gives "releasing.md". Without a '#', find returns npos
  // and the whole target is kept.
  const std::string_view file = target.substr(0, target.find('#'));
  return std::string(text) + " (docs/" + std::string(file) + " in the project's sources)";
}

// Where the code span that opens at `at` (a run of backticks) ends: after
// the same run closes it, or at the end of the line.
size_t codeSpanEnd(std::string_view line, size_t at) {
  size_t run = line.find_first_not_of('`', at);
  if (run == std::string_view::npos) return line.size();
  // The full run is searched for, so a single backtick inside a double-backtick span does not end
  // it.
  const std::string_view ticks = line.substr(at, run - at);
  const size_t close = line.find(ticks, run);
  return close == std::string_view::npos ? line.size() : close + ticks.size();
}

// The end of the link text that opens at `open` ('['), with brackets nested
// inside it and code spans skipped, or npos.
size_t closingBracket(std::string_view line, size_t open) {
  int depth = 0;
  for (size_t i = open; i < line.size(); ++i) {
    if (line[i] == '`') {
      // One less than the end, because the loop's ++i follows.
      i = codeSpanEnd(line, i) - 1;
      continue;
    }
    if (line[i] == '[') ++depth;
    // For "[a [b] c]" the depth goes 1, 2, 1, 0, and the last bracket is the match.
    if (line[i] == ']' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

std::string convertLine(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '`') {
      const size_t end = codeSpanEnd(line, i);
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    const bool image = c == '!' && i + 1 < line.size() && line[i + 1] == '[';
    // Starting from the bracket leaves out an image's '!' when the link is replaced.
    const size_t open = image ? i + 1 : i;
    if (line[open] == '[') {
      const size_t close = closingBracket(line, open);
      if (close != std::string_view::npos && close + 1 < line.size() && line[close + 1] == '(') {
        const size_t end = line.find(')', close + 2);
        if (end != std::string_view::npos) {
          out += readable(line.substr(open + 1, close - open - 1),
                          line.substr(close + 2, end - close - 2));
          i = end + 1;
          continue;
        }
      }
    }
    // Not a complete link: one character is copied and the scan goes on, so a link later in the
    // line is still found.
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string offlineGuide(std::string_view markdown) {
  std::string out;
  bool fenced = false;
  while (!markdown.empty()) {
    const size_t newline = markdown.find('\n');
    // Keeps the newline with its line. At least one byte is taken, so the loop ends.
    const size_t take = newline == std::string_view::npos ? markdown.size() : newline + 1;
    const std::string_view line = markdown.substr(0, take);
    markdown.remove_prefix(take);
    const bool fence = startsWith(line, "```") || startsWith(line, "~~~");
    if (fence) fenced = !fenced;
    // `fence` is tested too because a closing fence has already cleared `fenced`.
    const bool code = fence || fenced || startsWith(line, "    ") || startsWith(line, "\t");
    out += code ? std::string(line) : convertLine(line);
  }
  return out;
}
