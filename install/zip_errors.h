#pragma once

#include <string>
#include <string_view>

/// What went wrong while reading an archive. kOpen and kRead carry the
/// system's error number beside them; the others are the reader's own.
enum class ZipError {
  kNone,
  kOpen,                  // the archive file could not be opened
  kRead,                  // reading the archive file failed
  kNotValid,              // no end record, directory outside the file, damaged record
  kInvalidCommentLength,  // the end record's comment runs past the end of the file
  kUnsupportedMethod,     // an entry compressed with neither stored nor deflate
  kNoMemory,              // the decompressor could not be set up
  kDataError,             // damaged compressed data
  kTruncated,             // the entry's data runs past the end of the archive
  kLengthMismatch,        // more or fewer bytes than the recorded uncompressed size
  kChecksumMismatch,      // the bytes' CRC-32 differs from the recorded one
};

/// A reader result: kNone, or the failure with its error number for kOpen and kRead.
struct ZipStatus {
  ZipError error = ZipError::kNone;
  int sysErr = 0;

  bool ok() const { return error == ZipError::kNone; }
};

/// The line that reports `status` for the archive at `archivePath`:
/// "zip: ..." for the reader's own faults, "open PATH: ..." or
/// "read PATH: ..." for the system's. Empty for kNone.
std::string zipErrorText(const ZipStatus& status, std::string_view archivePath);
