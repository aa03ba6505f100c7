#pragma once

#include <sys/stat.h>
#include <sys/types.h>

/// A file's identity, whatever path reached it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

/// The identity of what st describes.
inline FileId fileIdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }
