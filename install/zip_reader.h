#pragma once

// A ZIP reader: open an archive, walk its entries in central-directory
// order, open one entry's data at a time and read it as a stream that is
// checked against the recorded size and CRC-32 when it ends. Sizes, CRC and
// method come from the central directory, so data descriptors need no
// special handling. Memory stays bounded by one read chunk and the central
// directory, whatever the entries claim; no byte of the archive serves as
// the data of two entries, so what all entries yield together grows only in
// proportion to the archive's size.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sys_file.h"
#include "install/zip_errors.h"

/// Random-access bytes the reader works on.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  /// The length in bytes; cannot fail.
  virtual uint64_t size() const = 0;
  /// Reads up to n bytes at offset, fewer only at the end; returns the
  /// count, or -1 with errno set.
  virtual ssize_t readAt(uint64_t offset, void* buf, size_t n) = 0;
};

/// An open file, read with pread.
class FileSource : public ZipSource {
 public:
  /// Takes the descriptor; `size` is the file's length when opened.
  FileSource(Fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  uint64_t size() const override { return size_; }
  ssize_t readAt(uint64_t offset, void* buf, size_t n) override;

 private:
  Fd fd_;
  uint64_t size_;
};

/// Bytes in memory (tests, fuzzers); the bytes must outlive the source.
class MemorySource : public ZipSource {
 public:
  /// Views `bytes`; nothing is copied.
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  ssize_t readAt(uint64_t offset, void* buf, size_t n) override;

 private:
  std::string_view bytes_;
};

/// One central-directory record, as far as reading needs it.
struct ZipEntry {
  size_t nameOffset = 0;  // into the reader's copy of the central directory
  uint16_t nameLength = 0;
  uint16_t versionMadeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t externalAttrs = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localOffset = 0;
};

/// True when the entry stands for a directory: its name ends with "/", or
/// its host (Unix, OS X) records a directory mode, or its host (MS-DOS,
/// NTFS, VFAT) sets the directory attribute bit.
bool isDirectoryEntry(const ZipEntry& entry, std::string_view name);

class ZipReader {
 public:
  ZipReader();
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  /// Opens the file at path and reads its central directory. Returns kOpen
  /// or kRead with the error number, kNotValid, kInvalidCommentLength or
  /// kNoMemory on failure, and then holds no entries.
  ZipStatus open(const std::string& path);

  /// The same over any source, which the reader keeps.
  ZipStatus open(std::unique_ptr<ZipSource> source);

  /// The number of entries; 0 when no archive is open.
  size_t entryCount() const { return entries_.size(); }
  /// Entry i (< entryCount()) as its directory record holds it.
  const ZipEntry& entry(size_t i) const { return entries_[i]; }
  /// The entry's name, exactly the bytes of its central-directory record.
  std::string_view name(size_t i) const;

  /// Makes entry i the current stream, dropping any previous one. Returns
  /// kUnsupportedMethod, kNotValid (bad or missing local header, or a local
  /// header and data that reach into another entry, the directory, the end
  /// records or past the end of the file), kRead or kNoMemory on failure;
  /// reads then return -1.
  ZipStatus openEntry(size_t i);

  /// Reads up to n (> 0) bytes of the current entry's uncompressed data.
  /// Returns the count; 0 once the data has ended and matched its recorded
  /// size and CRC-32; -1 on any fault (see streamStatus()), after which it
  /// keeps returning -1. Never yields more than the recorded size.
  ssize_t readEntry(void* buf, size_t n);

  /// The current stream's fault, or kNone while it is healthy or has ended.
  ZipStatus streamStatus() const { return streamStatus_; }

 private:
  struct Inflater;
  struct Reserved;

  ZipStatus readDirectory();
  void placeEntries(const Reserved& reserved, uint64_t fileSize);
  ssize_t readStored(char* out, size_t n);
  ssize_t readDeflated(char* out, size_t n);
  ssize_t finish();
  ssize_t fail(ZipError error, int sysErr = 0);
  bool refill();

  std::unique_ptr<ZipSource> source_;
  std::string directory_;
  std::vector<ZipEntry> entries_;
  // Per entry, the offset its local header and data must end by: the next
  // record's start or the end of the file; 0 when it shares its start with
  // another entry or lies inside the directory or the end records.
  std::vector<uint64_t> dataLimits_;
  std::vector<char> chunk_;  // compressed input, reused by every entry
  std::unique_ptr<Inflater> inflater_;

  // The current stream.
  const ZipEntry* current_ = nullptr;
  ZipStatus streamStatus_;
  bool ended_ = false;
  uint64_t nextOffset_ = 0;  // where the next unread input byte lies in the source
  uint64_t inputLeft_ = 0;   // compressed bytes not yet read from the source
  size_t chunkPos_ = 0;      // unread input bytes are chunk_[chunkPos_, chunkEnd_)
  size_t chunkEnd_ = 0;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool inflateDone_ = false;  // the deflate stream has reached its end marker
};
