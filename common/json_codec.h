#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/records.h"

enum class JsonVerdict {
  Fitting,       // well-formed, and every matched member was a string or null
  Malformed,     // not one well-formed JSON value; nothing was assigned
  TypeMismatch,  // top level not an object or null, or a matched member of another type
};

/// One record member as the decoder sees it.
struct JsonMember {
  std::string_view key;
  std::string* value;
};

/// Decodes doc into the members by the system's rules: the whole document is
/// validated first; keys match byte for byte, then under simple case folding;
/// a number in a matched member ends decoding. Never fails other than by verdict.
JsonVerdict decodeMembers(std::string_view doc, const JsonMember* members, size_t count);

JsonVerdict decodeJson(std::string_view doc, parameter& out);
JsonVerdict decodeJson(std::string_view doc, address& out);
JsonVerdict decodeJson(std::string_view doc, startupParameter& out);

/// The exact bytes of a startupParameter file: compact, six members in order.
std::string encodeJson(const startupParameter& record);
