#pragma once

// Deterministic bytes that deflate about as well as real executables
// (about 2.9:1): instruction-like fragments with random operands, string
// tables, zero padding and stretches of incompressible data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// A seeded generator; the same seed and the same calls give the same bytes.
class SyntheticBytes {
 public:
  explicit SyntheticBytes(uint64_t seed);

  /// Appends n executable-like bytes to out. Cannot fail.
  void appendBinary(std::string& out, size_t n);
  /// Appends n bytes of text-like data (words and punctuation). Cannot fail.
  void appendText(std::string& out, size_t n);
  /// A uniformly chosen number in [lo, hi]. Cannot fail.
  uint64_t between(uint64_t lo, uint64_t hi);

 private:
  uint64_t next();
  void appendCode(std::string& out, size_t n);
  void appendStrings(std::string& out, size_t n);
  void appendRandom(std::string& out, size_t n);

  uint64_t state_;
  std::vector<std::string> fragments_;  // the "instruction set"
  std::vector<std::string> idioms_;     // recurring instruction sequences
  std::vector<std::string> words_;      // symbol and message words
};
