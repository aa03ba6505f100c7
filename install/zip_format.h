#pragma once

// The ZIP records the reader and the test writer share: signatures, fixed
// sizes and field offsets, and little-endian accessors. Records are read
// field by field from byte buffers, never overlaid as structs, so alignment
// and host byte order never matter.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zipfmt {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

constexpr uint16_t kFlagDataDescriptor = 0x0008;

constexpr uint16_t kZip64ExtraId = 0x0001;

// A 32-bit or 16-bit field holding this value defers to the ZIP64 records.
constexpr uint32_t kSaturated32 = 0xffffffff;
constexpr uint16_t kSaturated16 = 0xffff;

constexpr uint16_t kMaxComment = 0xffff;

// Host bytes (the high byte of "version made by") that decide how the
// external attributes mark a directory.
constexpr uint8_t kHostMsDos = 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostNtfs = 11;
constexpr uint8_t kHostVfat = 14;
constexpr uint8_t kHostOsX = 19;

constexpr uint32_t kDosDirectoryBit = 0x10;
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixDirectory = 0040000;

namespace local {
constexpr size_t kSize = 30;
constexpr size_t kSignature = 0;
constexpr size_t kVersionNeeded = 4;
constexpr size_t kFlags = 6;
constexpr size_t kMethod = 8;
constexpr size_t kTime = 10;
constexpr size_t kDate = 12;
constexpr size_t kCrc = 14;
constexpr size_t kCompressedSize = 18;
constexpr size_t kUncompressedSize = 22;
constexpr size_t kNameLength = 26;
constexpr size_t kExtraLength = 28;
}  // namespace local

namespace central {
constexpr size_t kSize = 46;
constexpr size_t kSignature = 0;
constexpr size_t kVersionMadeBy = 4;
constexpr size_t kVersionNeeded = 6;
constexpr size_t kFlags = 8;
constexpr size_t kMethod = 10;
constexpr size_t kTime = 12;
constexpr size_t kDate = 14;
constexpr size_t kCrc = 16;
constexpr size_t kCompressedSize = 20;
constexpr size_t kUncompressedSize = 24;
constexpr size_t kNameLength = 28;
constexpr size_t kExtraLength = 30;
constexpr size_t kCommentLength = 32;
constexpr size_t kDiskStart = 34;
constexpr size_t kInternalAttrs = 36;
constexpr size_t kExternalAttrs = 38;
constexpr size_t kLocalOffset = 42;
}  // namespace central

namespace end {
constexpr size_t kSize = 22;
constexpr size_t kSignature = 0;
constexpr size_t kDisk = 4;
constexpr size_t kDirectoryDisk = 6;
constexpr size_t kEntriesOnDisk = 8;
constexpr size_t kEntries = 10;
constexpr size_t kDirectorySize = 12;
constexpr size_t kDirectoryOffset = 16;
constexpr size_t kCommentLength = 20;
}  // namespace end

namespace zip64_locator {
constexpr size_t kSize = 20;
constexpr size_t kSignature = 0;
constexpr size_t kEndDisk = 4;
constexpr size_t kEndOffset = 8;
constexpr size_t kDisks = 16;
}  // namespace zip64_locator

namespace zip64_end {
constexpr size_t kSize = 56;
constexpr size_t kSignature = 0;
constexpr size_t kRecordSize = 4;  // counts the bytes after this field
constexpr size_t kVersionMadeBy = 12;
constexpr size_t kVersionNeeded = 14;
constexpr size_t kDisk = 16;
constexpr size_t kDirectoryDisk = 20;
constexpr size_t kEntriesOnDisk = 24;
constexpr size_t kEntries = 32;
constexpr size_t kDirectorySize = 40;
constexpr size_t kDirectoryOffset = 48;
}  // namespace zip64_end

// Extra fields: a 2-byte id and a 2-byte length before each body.
constexpr size_t kExtraHeaderSize = 4;

/// The little-endian value at p; the caller keeps p's bytes in range.
inline uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

inline uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

inline uint64_t le64(const char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

/// Appends v in little-endian order; cannot fail.
inline void appendLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

inline void appendLe32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

inline void appendLe64(std::string& out, uint64_t v) {
  appendLe32(out, static_cast<uint32_t>(v));
  appendLe32(out, static_cast<uint32_t>(v >> 32));
}

/// Overwrites the little-endian field at `at`; the caller keeps it in range.
inline void putLe16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}

inline void putLe32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline void putLe64(std::string& out, size_t at, uint64_t v) {
  putLe32(out, at, static_cast<uint32_t>(v));
  putLe32(out, at + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace zipfmt
