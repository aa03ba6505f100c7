/*
 * Reads JSON objects into the string fields of records and writes a startupParameter back out.
 * Each decodeJson overload builds a table from key to field and hands it to decodeMembers, which
 * validates the whole document and then walks it a second time, storing strings straight into the
 * record. Fields are assigned as they are met, so a TypeMismatch can leave a record partly filled.
 * Encoding shares nothing with that path but the record type.
 */
#include "common/json_codec.h"

#include <cstdint>
#include <new>
#include <stdexcept>

#include "common/json_scan.h"
#include "common/json_validate.h"
#include "common/key_fold.h"
#include "common/utf8.h"

namespace {

// Two passes let an exact key win over a folded match that stands earlier in the table. Null means
// the key is unknown, and the caller skips its value.
std::string* matchMember(std::string_view key, const JsonMember* members, size_t count) {
  for (size_t m = 0; m < count; ++m) {
    if (members[m].key == key) return members[m].value;
  }
  for (size_t m = 0; m < count; ++m) {
    if (foldedKeyEqual(key, members[m].key)) return members[m].value;
  }
  return nullptr;
}

bool startsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Bytes that need no escape and are not the start of a multi-byte sequence.
bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Copies each run of plain bytes with one append and stops only at bytes that need a decision.
void appendEscaped(std::string& out, const std::string& value) {
  static const char kHex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  size_t i = 0;
  while (i < n) {
    const size_t run = i;
    while (i < n && plainByte(bytes[i])) ++i;
    out.append(value.data() + run, i - run);
    if (i == n) break;
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      uint32_t cp;
      const size_t length = utf8SequenceAt(bytes + i, n - i, cp);
      if (length == 0) {
        out.append("\\ufffd");
        // Steps over one byte only, so a valid sequence right after a bad byte is still
        // recognised.
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // Line and paragraph separators end a line in some readers.
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += length;
      } else {
        out.append(value.data() + i, length);
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
        break;
    }
  }
}

JsonVerdict decodeValidated(std::string_view doc, const JsonMember* members, size_t count) {
  if (!validateJsonDocument(doc)) return JsonVerdict::Malformed;
  size_t pos = skipJsonSpace(doc, 0);
  // Validation guarantees a value, so pos is in range, and 'n' can only begin null, which leaves
  // every field as it was.
  if (doc[pos] == 'n') return JsonVerdict::Fitting;
  if (doc[pos] != '{') return JsonVerdict::TypeMismatch;

  JsonVerdict verdict = JsonVerdict::Fitting;
  // Reused across members, so a member costs no allocation once they have grown.
  std::string key;
  std::string text;
  pos = skipJsonSpace(doc, pos + 1);
  // The document is known well formed; the bound only keeps the walk safe.
  while (pos < doc.size() && doc[pos] == '"') {
    key.clear();
    pos = unescapeJsonString(doc, pos, key);
    // The inner skip lands on the colon, the + 1 passes it, and the outer skip reaches the value.
    pos = skipJsonSpace(doc, skipJsonSpace(doc, pos) + 1);  // past the colon
    if (pos >= doc.size()) break;
    const char first = doc[pos];
    std::string* target = matchMember(key, members, count);
    if (target == nullptr) {
      pos = skipJsonValue(doc, pos);
    } else if (first == '"') {
      text.clear();
      pos = unescapeJsonString(doc, pos, text);
      // The swap hands the field's old buffer to text for reuse, hence the clear before each
      // string. With duplicate keys the last string wins.
      target->swap(text);
    } else if (startsNumber(first)) {
      // A number stops the walk at once, so members after it stay unread.
      return JsonVerdict::TypeMismatch;
    } else {
      // true, false, an object or an array only marks the verdict and later members are still
      // decoded; null leaves the field unchanged.
      if (first != 'n') verdict = JsonVerdict::TypeMismatch;
      pos = skipJsonValue(doc, pos);
    }
    pos = skipJsonSpace(doc, pos);
    if (pos >= doc.size() || doc[pos] != ',') break;
    pos = skipJsonSpace(doc, pos + 1);
  }
  return verdict;
}

}  // namespace

JsonVerdict decodeMembers(std::string_view doc, const JsonMember* members, size_t count) {
  // A document too large for memory counts as unreadable, never as a crash.
  try {
    return decodeValidated(doc, members, count);
  } catch (const std::bad_alloc&) {
    return JsonVerdict::Malformed;
  } catch (const std::length_error&) {
    return JsonVerdict::Malformed;
  }
}

JsonVerdict decodeJson(std::string_view doc, parameter& out) {
  // The table points into the caller's record, so decoding writes there directly. The key
  // "privatekey" fills Keystore.
  const JsonMember members[] = {
      {"dir", &out.Dir},   {"privatekey", &out.Keystore}, {"Password", &out.Password},
      {"port", &out.Port}, {"wsport", &out.Wsport},
  };
  return decodeMembers(doc, members, sizeof members / sizeof members[0]);
}

JsonVerdict decodeJson(std::string_view doc, address& out) {
  const JsonMember members[] = {{"address", &out.Address}};
  return decodeMembers(doc, members, 1);
}

JsonVerdict decodeJson(std::string_view doc, startupParameter& out) {
  const JsonMember members[] = {
      {"dir", &out.Dir},         {"chainNode", &out.ChainNode},
      {"address", &out.Address}, {"bootnodes", &out.Bootnodes},
      {"port", &out.Port},       {"wsport", &out.Wsport},
  };
  return decodeMembers(doc, members, sizeof members / sizeof members[0]);
}

std::string encodeJson(const startupParameter& record) {
  const struct {
    const char* key;
    const std::string& value;
  } fields[] = {
      {"dir", record.Dir},         {"chainNode", record.ChainNode},
      {"address", record.Address}, {"bootnodes", record.Bootnodes},
      {"port", record.Port},       {"wsport", record.Wsport},
  };
  // The empty record's 75 bytes plus each value once; escapes may grow it further.
  size_t size = 75;
  // The 75 are 38 key letters, five punctuation marks for each of six members, five commas and two
  // braces.
  for (const auto& field : fields) size += field.value.size();
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(field.key);
    out.append("\":\"");
    appendEscaped(out, field.value);
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}
