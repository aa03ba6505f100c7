#include "common/json_scan.h"

#include <cstdint>

#include "common/utf8.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

uint32_t hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}

// The four hex digits after "\u" at doc[pos], or none if they are not there.
bool readUnicodeEscape(std::string_view doc, size_t pos, uint32_t& unit) {
  if (doc.size() - pos < 6 || doc[pos] != '\\' || doc[pos + 1] != 'u') return false;
  unit = 0;
  for (size_t k = pos + 2; k < pos + 6; ++k) unit = (unit << 4) | hexValue(doc[k]);
  return true;
}

// The index just past the string whose opening quote is at pos.
size_t skipString(std::string_view doc, size_t pos) {
  size_t i = pos + 1;
  while (i < doc.size()) {
    const char c = doc[i];
    if (c == '"') return i + 1;
    i += (c == '\\') ? 2 : 1;
  }
  return doc.size();
}

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

size_t skipJsonSpace(std::string_view doc, size_t pos) {
  while (pos < doc.size() && isSpace(doc[pos])) ++pos;
  return pos;
}

size_t skipJsonValue(std::string_view doc, size_t pos) {
  if (pos >= doc.size()) return doc.size();
  const char first = doc[pos];
  if (first == '"') return skipString(doc, pos);
  if (first != '{' && first != '[') {
    // A number or a literal: it runs to the next structural byte or space.
    while (pos < doc.size()) {
      const char c = doc[pos];
      if (c == ',' || c == '}' || c == ']' || isSpace(c)) break;
      ++pos;
    }
    return pos;
  }
  // The document is well formed, so counting brackets outside strings finds
  // the matching close.
  size_t depth = 0;
  size_t i = pos;
  while (i < doc.size()) {
    const char c = doc[i];
    if (c == '"') {
      i = skipString(doc, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i;
    }
  }
  return doc.size();
}

size_t unescapeJsonString(std::string_view doc, size_t pos, std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
  const size_t n = doc.size();
  size_t i = pos + 1;
  while (i < n) {
    // Plain ASCII goes over in runs.
    const size_t run = i;
    while (i < n && bytes[i] < 0x80 && bytes[i] != '"' && bytes[i] != '\\') ++i;
    out.append(doc.data() + run, i - run);
    if (i == n) break;
    const unsigned char c = bytes[i];
    if (c == '"') return i + 1;
    if (c >= 0x80) {
      uint32_t cp;
      const size_t length = utf8SequenceAt(bytes + i, n - i, cp);
      if (length == 0) {
        appendUtf8(out, kReplacementCharacter);
        ++i;
      } else {
        out.append(doc.data() + i, length);
        i += length;
      }
      continue;
    }
    // A backslash; the validator has seen that an escape follows.
    if (i + 1 >= n) break;
    const char e = doc[i + 1];
    if (e != 'u') {
      char plain = e;  // '"', '\\' and '/' stand for themselves
      switch (e) {
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        default:
          break;
      }
      out.push_back(plain);
      i += 2;
      continue;
    }
    uint32_t unit;
    if (!readUnicodeEscape(doc, i, unit)) break;
    i += 6;
    uint32_t low;
    if (isHighSurrogate(unit) && readUnicodeEscape(doc, i, low) && isLowSurrogate(low)) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 6;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendUtf8(out, kReplacementCharacter);
    } else {
      appendUtf8(out, unit);
    }
  }
  return n;
}
