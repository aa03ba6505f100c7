/*
 * Decodes and encodes single UTF-8 sequences. The decoder checks every byte before it stores a
 * code point, while the encoder picks the length from the value alone and relies on its caller for
 * a valid one.
 */
#include "common/utf8.h"

namespace {

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

}  // namespace

size_t utf8SequenceAt(const unsigned char* p, size_t n, uint32_t& cp) {
  if (n == 0) return 0;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  // The second byte's range depends on the lead byte: that is what rules out
  // overlong forms, surrogates and values above U+10FFFF.
  size_t length;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  // Starts at C2 because C0 and C1 could only lead overlong forms of ASCII.
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    // ED A0 would begin U+D800, the first surrogate.
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so p[1] and the bytes after it are within the n available.
  if (n < length || !inRange(p[1], secondLow, secondHigh)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!inRange(p[i], 0x80, 0xBF)) return 0;
  }
  // For E2 82 AC the mask is 0x0F, leaving 2; adding six bits at a time gives 0x82, then 0x20AC.
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
  cp = value;
  return length;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
