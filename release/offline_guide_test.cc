/*
 * Checks the link conversion twice: on short inputs with exact expected output, and on the guide
 * built into the tool, where it looks for remains of link syntax. The first shows what each form
 * turns into, the second that the real text uses no form the converter misses among those searched
 * for.
 */
#include "release/offline_guide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OfflineGuide, MakesEveryLinkReadableWithoutFollowingIt) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The fenced case ends with a link after the closing fence, which shows that conversion resumes
  // there. The broken links must come out unchanged to the byte.
  const std::vector<Case> cases = {
      {"a section of the guide", "see [Stopping the node](#stopping-the-node).\n",
       "see Stopping the node.\n"},
      {"another file of the docs", "in [security.md](security.md) and [here](releasing.md#top)\n",
       "in security.md (docs/security.md in the project's sources) and here (docs/releasing.md "
       "in the project's sources)\n"},
      {"a web address", "[the site](https://example.org/a) or [https://x.org](https://x.org)\n",
       "the site (https://example.org/a) or https://x.org\n"},
      {"brackets inside the text", "[a [b] c](#x)\n", "a [b] c\n"},
      {"code inside the text", "see [A missing `/`](#a-missing-)\n", "see A missing `/`\n"},
      {"an image", "![logo](logo.png)\n", "logo (docs/logo.png in the project's sources)\n"},
      {"no link", "[not a link] and (nor this) and [half](\n",
       "[not a link] and (nor this) and [half](\n"},
      {"a code span", "run `[a](b)` then [c](#c)\n", "run `[a](b)` then c\n"},
      {"a double-backtick span", "``x ` [a](b)`` [c](#c)\n", "``x ` [a](b)`` c\n"},
      {"an indented code line", "    echo [a](b)\n", "    echo [a](b)\n"},
      {"a fenced block", "```\n[a](b)\n```\n[c](#c)", "```\n[a](b)\n```\nc"},
      {"no final newline", "[a](#a)", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offlineGuide(c.in), c.out);
  }
}

// The guide the tool carries is the project's, and no link is left in it.
TEST(OfflineGuide, TheBuiltInGuideHasNoLinkLeft) {
  const std::string guide = offlineGuide(operatorsGuideSource());
  // A heading must be present, or an empty guide would pass the searches below.
  EXPECT_NE(guide.find("# "), std::string::npos);
  EXPECT_EQ(guide.find("](#"), std::string::npos);
  EXPECT_EQ(guide.find("](security.md"), std::string::npos);
  // A converted link reads "docs/NAME.md in the project's sources", so ".md" directly before a
  // parenthesis means one was left.
  EXPECT_EQ(guide.find(".md)"), std::string::npos) << "a link to another file remains";
}

}  // namespace
