/*
 * Predicts which names an extraction makes at the top level without extracting anything.
 * examineArchive opens the file and hands its descriptor to a ZipReader, whose entries archiveTops
 * then walks. A failure at the file stage sets openError, one in the reader shows in zip, and both
 * leave tops empty.
 */
#include "install/archive_tops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "common/sys_file.h"
#include "install/entry_path.h"

std::vector<TopEntry> archiveTops(const ZipReader& reader) {
  std::vector<TopEntry> tops;
  for (size_t i = 0; i < reader.entryCount(); ++i) {
    const std::string_view name = reader.name(i);
    if (!entryIsExtracted(name)) continue;
    // One entry can give several tops: c/../d/e/ gives c and d. Repeats across entries are kept.
    forEachTopOfEntry(
        name, isDirectoryEntry(reader.entry(i), name), [&](std::string_view top, bool directory) {
          tops.push_back({std::string(top), directory ? EntryKind::Directory : EntryKind::Regular});
        });
  }
  return tops;
}

ArchiveFacts examineArchive(int dirFd, const std::string& name, bool followLinks) {
  ArchiveFacts facts;
  // Looked at before the open, so that a device is never opened; looked at
  // again once open, since what opened is what counts.
  const auto regular = [](const struct stat& found) { return S_ISREG(found.st_mode) ? 0 : EINVAL; };
  struct stat st;
  Fd fd;
  int err = ::fstatat(dirFd, name.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0
                ? regular(st)
                : errno;
  if (err == 0) {
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since the stat.
    err = openFileAt(dirFd, name, O_RDONLY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW), 0, fd);
  }
  if (err == 0) err = ::fstat(fd.get(), &st) == 0 ? regular(st) : errno;
  if (err != 0) {
    facts.openError = err;
    return facts;
  }
  ZipReader reader;
  // The size comes from the fstat of the open descriptor, not from the earlier look by name.
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  facts.zip = reader.open(std::make_unique<FileSource>(std::move(fd), size));
  if (facts.zip.ok()) facts.tops = archiveTops(reader);
  return facts;
}
