#pragma once

// Key comparison for JSON members: the byte form first, then Unicode simple
// case folding.

#include <string_view>

/// True when key and recordKey are equal under Unicode simple case folding.
/// recordKey must be ASCII (every record key is); the only characters that
/// fold onto ASCII letters besides the letters themselves are the Kelvin sign
/// U+212A (to k) and the long s U+017F (to s). False for anything else,
/// bytes that are not valid UTF-8 included.
bool foldedKeyEqual(std::string_view key, std::string_view recordKey);
