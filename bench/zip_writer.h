#pragma once

// A minimal ZIP writer for the benchmark archives: stored or deflated
// entries, Unix modes, one fixed timestamp, sizes in the local headers (no
// data descriptors), no ZIP64. Same input, same bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "common/sys_file.h"

class ZipWriter {
 public:
  enum class Method { kStored = 0, kDeflated = 8 };

  /// Creates or truncates path; false with `error` set on failure.
  bool open(const std::string& path, std::string& error);
  /// Adds a directory entry (name ends with "/"); false on a write failure.
  bool addDirectory(const std::string& name, std::string& error);
  /// Adds a file entry holding data, deflated at level 6 or stored;
  /// false on a compression or write failure.
  bool addFile(const std::string& name, const std::string& data, unsigned mode, Method method,
               std::string& error);
  /// Writes the central directory and closes the file; false on failure.
  bool finish(std::string& error);

  /// Bytes written so far.
  uint64_t size() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint32_t externalAttrs = 0;
    uint32_t localOffset = 0;
  };

  bool addEntry(Entry entry, const std::string& payload, std::string& error);
  bool write(const std::string& bytes, std::string& error);

  Fd fd_;
  std::string path_;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
};
