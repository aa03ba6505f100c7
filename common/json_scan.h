#pragma once

// Movement over a document that validateJsonDocument accepted. These trust
// the document's form and check nothing; on any other text their results
// are meaningless (though they never read past its end).

#include <cstddef>
#include <string>
#include <string_view>

/// The index of the first byte at or after pos that is not JSON white space,
/// or doc.size().
size_t skipJsonSpace(std::string_view doc, size_t pos);

/// The index just past the value that starts at pos, however deeply nested;
/// iterative.
size_t skipJsonValue(std::string_view doc, size_t pos);

/// With doc[pos] the opening quote of a string, appends its unescaped bytes
/// to out and returns the index just past the closing quote. A surrogate
/// pair of \u escapes gives one character, a lone surrogate escape U+FFFD,
/// and each byte that is not part of valid UTF-8 U+FFFD, so out receives
/// valid UTF-8 only.
size_t unescapeJsonString(std::string_view doc, size_t pos, std::string& out);
