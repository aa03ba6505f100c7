#pragma once

// A ZIP writer for tests and the release tooling. By default it writes
// ordinary, correct archives: deflate, Unix host byte and modes, a fixed
// timestamp, entries in the order given, so equal inputs give equal bytes.
// Every field a test may want to damage can be overridden per entry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/zip_format.h"

struct ZipBuildEntry {
  std::string name;  // any bytes
  std::string data;  // the uncompressed content
  /// 8 deflates `data`; any other method stores it as it is.
  uint16_t method = zipfmt::kMethodDeflate;
  uint8_t host = zipfmt::kHostUnix;  // high byte of "version made by"
  uint32_t externalAttrs = 0100644u << 16;
  uint16_t flags = 0;
  /// CRC and sizes follow the data (flag bit 3); the local header holds zeros.
  bool dataDescriptor = false;
  /// Sizes and offset go through ZIP64 extra fields (implied when they need it).
  bool zip64 = false;
  /// Written in place of the compressed data (sizes follow it unless overridden).
  std::optional<std::string> payload;
  /// Recorded in place of the real values, in the local header and the directory.
  std::optional<uint32_t> crc;
  std::optional<uint64_t> compressedSize;
  std::optional<uint64_t> uncompressedSize;
  uint32_t localSignature = zipfmt::kLocalHeaderSig;
  /// When set, the entry writes no local header or data of its own and its
  /// directory record points here instead: archives whose records share or
  /// overlap data. Sizes and CRC are still those of `data` (or the overrides).
  std::optional<uint64_t> localOffset;
  std::string localExtra;    // extra field bytes of the local header
  std::string centralExtra;  // extra field bytes of the directory record
};

/// A regular file entry with Unix permission bits `mode`, deflated.
ZipBuildEntry zipFile(std::string name, std::string data, unsigned mode = 0644);
/// A regular file entry like zipFile, stored instead of deflated.
ZipBuildEntry zipStoredFile(std::string name, std::string data, unsigned mode = 0644);
/// `e` with its host byte and external attributes replaced.
ZipBuildEntry zipWithHost(ZipBuildEntry e, uint8_t host, uint32_t attrs);
/// A directory entry with Unix permission bits `mode`; name it with a trailing "/".
ZipBuildEntry zipDirectory(std::string name, unsigned mode = 0755);
/// A symbolic link entry: its data is the link's target, stored.
ZipBuildEntry zipSymlink(std::string name, std::string target);

struct ZipBuildOptions {
  std::string comment;
  /// Recorded in place of the comment's real length.
  std::optional<uint16_t> commentLength;
  /// Adds the ZIP64 end record and locator, with the classic end record's
  /// fields saturated; implied when the counts or offsets need it.
  bool zip64End = false;
  uint16_t dosTime = 0;
  uint16_t dosDate = (1 << 5) | 1;  // 1980-01-01
};

/// Where the records went, for tests that damage them in place.
struct ZipLayout {
  std::vector<uint64_t> localOffsets;
  std::vector<uint64_t> centralOffsets;
  uint64_t directoryOffset = 0;
  uint64_t directorySize = 0;
  uint64_t endOffset = 0;  // the classic end record
};

/// The archive's bytes. Aborts the program if zlib fails (out of memory).
std::string buildZip(const std::vector<ZipBuildEntry>& entries, const ZipBuildOptions& options = {},
                     ZipLayout* layout = nullptr);

/// data as raw deflate (no header), at zlib's default level. Aborts if zlib
/// fails (out of memory).
std::string deflateRaw(const std::string& data);
/// The CRC-32 of data, as ZIP and gzip record it.
uint32_t crcOf(const std::string& data);

/// Writes the archive to path, mode 0644 before the umask; returns 0 or the
/// error number.
int writeZipFile(const std::string& path, const std::vector<ZipBuildEntry>& entries,
                 const ZipBuildOptions& options = {});
