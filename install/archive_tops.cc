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
    forEachTopOfEntry(
        name, isDirectoryEntry(reader.entry(i), name), [&](std::string_view top, bool directory) {
          tops.push_back({std::string(top), directory ? EntryKind::Directory : EntryKind::Regular});
        });
  }
  return tops;
}

ArchiveFacts examineArchive(int dirFd, const std::string& name, bool followLinks) {
  ArchiveFacts facts;
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    facts.openError = errno;
    return facts;
  }
  if (!S_ISREG(st.st_mode)) {
    facts.openError = EINVAL;
    return facts;
  }
  Fd fd;
  const int flags = O_RDONLY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  if (int err = openFileAt(dirFd, name, flags, 0, fd)) {
    facts.openError = err;
    return facts;
  }
  // Replaced between the look and the open: what opened is what counts.
  if (::fstat(fd.get(), &st) != 0) {
    facts.openError = errno;
    return facts;
  }
  if (!S_ISREG(st.st_mode)) {
    facts.openError = EINVAL;
    return facts;
  }
  ZipReader reader;
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  facts.zip = reader.open(std::make_unique<FileSource>(std::move(fd), size));
  if (facts.zip.ok()) facts.tops = archiveTops(reader);
  return facts;
}
