#pragma once

#include <cstddef>
#include <string>

#include "common/file_read.h"
#include "install/rooted_dir.h"

/// Copies source to dest, a name below root, in fixed-size chunks. dest is
/// always a new file made 0600 (less the umask) from the start, put in place
/// once complete: it is a secret key, and whoever holds a file that stood
/// at that name before never sees it. On failure prints exactly one line
/// ("source or dest is null", or the open, read or write error, with dest
/// as root shows it) and returns false; nothing new is left at dest then.
/// A source longer than `limit` bytes, at the start or grown during the
/// copy, fails as a read ("read SOURCE: file too large"): a wrong path (a
/// disk image) must not fill the disk of dest.
bool copyFile(const std::string& source, RootedDir& root, const std::string& dest, size_t limit);

/// The line copyFile prints for a fault of source that shows before it
/// writes anything ("open SOURCE: …", "read SOURCE: is a directory", "read
/// SOURCE: file too large"), or "" when source opens as a regular file of at
/// most `limit` bytes. Opens source as the copy does, so a FIFO there
/// neither blocks nor waits. Then, when contents is given, reads what opened
/// into it, up to `limit`.
std::string copySourceFault(const std::string& source, size_t limit, FileRead* contents = nullptr);
