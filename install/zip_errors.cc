/*
 * Turns a ZipStatus into one line of text: system faults pass the path and error number to
 * pathErrorText, while the reader's own faults map to fixed texts without the path.
 */
#include "install/zip_errors.h"

#include "common/error_text.h"

std::string zipErrorText(const ZipStatus& status, std::string_view archivePath) {
  // There is no default case, so compilers that check enum switches can point out a ZipError added
  // without a text.
  switch (status.error) {
    case ZipError::kNone:
      return {};
    case ZipError::kOpen:
      return pathErrorText("open", archivePath, status.sysErr);
    case ZipError::kRead:
      return pathErrorText("read", archivePath, status.sysErr);
    case ZipError::kNotValid:
      return "zip: not a valid zip file";
    case ZipError::kInvalidCommentLength:
      return "zip: invalid comment length";
    case ZipError::kUnsupportedMethod:
      return "zip: unsupported compression algorithm";
    case ZipError::kNoMemory:
      return "zip: out of memory";
    case ZipError::kDataError:
      return "zip: invalid compressed data";
    case ZipError::kTruncated:
      return "zip: entry data runs past the end of the archive";
    // One text for both, as other extractors print it: the bytes are not
    // the ones the archive recorded.
    case ZipError::kLengthMismatch:
    case ZipError::kChecksumMismatch:
      return "zip: checksum error";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "zip: unknown error";
}
