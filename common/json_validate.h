#pragma once

#include <string_view>

/// True when doc is exactly one JSON value (RFC 8259) with nothing around it
/// but space, tab, carriage return and line feed. False for anything else: an
/// empty document, a byte-order mark, a trailing comma, an undefined escape,
/// a raw byte below 0x20 in a string, a leading zero, text after the value.
/// Bytes of 0x80 and above are accepted in strings whether or not they form
/// valid UTF-8. Iterative, so nesting depth is bounded only by memory.
bool validateJsonDocument(std::string_view doc);
