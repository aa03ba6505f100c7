#pragma once

// The one way the programs read a file into memory: always up to a limit the
// caller names, so that a wrong path (a disk image, /dev/zero, a FIFO) is
// never read until memory runs out, and with a result that says what
// happened, so that each caller keeps its own outcome for each case.

#include <cstddef>
#include <string>

/// How a bounded read ended.
enum class ReadEnd {
  kWhole,       // every byte, up to the file's end
  kNotRegular,  // not a regular file, and only those were asked for: nothing read
  kTooLarge,    // more than the limit, at the start or grown meanwhile: nothing kept
  kFailed,      // the system's error, in err
};

/// Which kinds of file a read takes.
enum class FileKinds {
  kRegularOnly,  // a FIFO, device or directory is kNotRegular, never read
  kAny,          // read whatever it is to its end (a pipe fed however slowly)
};

struct FileRead {
  ReadEnd end = ReadEnd::kFailed;
  int err = 0;              // kFailed: the error number (ENOMEM when memory ran out)
  const char* op = "read";  // kFailed: "open" when the file could not be opened, else "read"
  std::string bytes;        // kWhole: the file; kFailed: what was read before; else empty

  bool whole() const { return end == ReadEnd::kWhole; }
  /// For a message: 0 when whole, EINVAL when not regular, EFBIG ("file too
  /// large") past the limit, else err.
  int errorNumber() const;
};

/// Reads fd from its offset to its end, at most `limit` bytes. A regular file
/// longer than the limit is kTooLarge before anything is read; one that grows
/// past it while being read is kTooLarge as well.
FileRead readBounded(int fd, size_t limit, FileKinds kinds = FileKinds::kRegularOnly);

/// readBounded of the file at path, opened non-blocking (so that a FIFO or a
/// device never holds the open up) and following links as the system does.
/// A failed open is kFailed with op "open".
FileRead readBoundedFile(const std::string& path, size_t limit,
                         FileKinds kinds = FileKinds::kRegularOnly);
