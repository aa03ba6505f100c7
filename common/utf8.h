#pragma once

// Byte-level UTF-8 helpers. Text here is a byte string meant as UTF-8; a
// byte that does not belong to a valid sequence is replaced on its own, one
// U+FFFD per byte.

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t kReplacementCharacter = 0xFFFD;

/// Length of the valid UTF-8 sequence that starts at p[0] of the n bytes
/// available, with its code point stored in cp. Returns 0 (cp untouched) when
/// p[0] does not start one: a stray continuation byte, an overlong form, an
/// encoded surrogate, a code point above U+10FFFF, or a sequence cut short.
size_t utf8SequenceAt(const unsigned char* p, size_t n, uint32_t& cp);

/// Appends the UTF-8 form of cp, which must be a scalar value (at most
/// U+10FFFF, not a surrogate). Cannot fail.
void appendUtf8(std::string& out, uint32_t cp);
