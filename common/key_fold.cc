/*
 * Compares a JSON key with an ASCII record key by decoding the key one code point at a time and
 * folding both sides before each comparison.
 */
#include "common/key_fold.h"

#include <cstdint>

#include "common/utf8.h"

namespace {

uint32_t simpleFold(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x212A) return 'k';
  if (cp == 0x017F) return 's';
  return cp;
}

}  // namespace

bool foldedKeyEqual(std::string_view key, std::string_view recordKey) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t i = 0;
  for (char expected : recordKey) {
    uint32_t cp;
    size_t length = utf8SequenceAt(p + i, key.size() - i, cp);
    if (length == 0) return false;
    if (simpleFold(cp) != simpleFold(static_cast<unsigned char>(expected))) return false;
    i += length;
  }
  // Bytes left over mean a longer key, as with "dirs" against "dir".
  return i == key.size();
}
