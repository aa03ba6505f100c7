#pragma once

// What an install archive puts at the top of the installation directory,
// gathered for the decision whether an existing directory may be removed,
// and whether the archive reads as a ZIP at all, so that a run over an
// earlier installation can stop before anything is removed. Only the end
// record and the central directory are read: no entry's data.

#include <string>
#include <vector>

#include "install/install_dir_policy.h"
#include "install/zip_errors.h"
#include "install/zip_reader.h"

/// The names at the top that extracting the reader's archive puts there,
/// each with the kind it makes: the entries the extraction skips
/// (outside the directory, the macOS archiver's metadata) put nothing.
std::vector<TopEntry> archiveTops(const ZipReader& reader);

/// An archive file as it was found.
struct ArchiveFacts {
  /// 0 when it opened as a regular file; else the error number of its
  /// stat or open, or EINVAL for anything but a regular file.
  int openError = 0;
  ZipStatus zip;  // opened: the reader's verdict on its central directory
  std::vector<TopEntry> tops;  // reads as a ZIP: archiveTops

  bool readsAsZip() const { return openError == 0 && zip.ok(); }
};

/// Looks at the archive `name` in the directory dirFd (AT_FDCWD: the
/// working directory). With followLinks a link at the name is followed, as
/// cp follows it; else a link is no regular file. Only the kind is asked
/// before the open, so that a device is never opened and a FIFO's writer
/// never released.
ArchiveFacts examineArchive(int dirFd, const std::string& name, bool followLinks);
