#pragma once

// SHA-256, for the release folder's checksum list. Small and unhurried: it
// hashes a release's few megabytes once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Sha256 {
 public:
  Sha256();
  /// Feeds more bytes; any split of the input gives the same digest.
  void update(std::string_view data);
  /// The digest of everything fed. The object is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  void block(const unsigned char* p);

  std::array<uint32_t, 8> state_;
  unsigned char buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes fed
};

/// The digest of data as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
