#pragma once

// A gzip-compressed tar archive (POSIX ustar) built in memory. Its bytes
// depend only on the entries: a fixed time, owner 0:0 without names, the
// modes given, entries in the order given, and a gzip header without a name
// or a time.

#include <string>
#include <vector>

struct TarEntry {
  std::string name;  // a directory's name ends with "/"
  std::string data;  // empty for a directory
  unsigned mode = 0644;
};

/// Every entry's time: 1980-01-01 00:00:00 UTC, the day the install
/// archive's entries carry.
constexpr long long kTarTime = 315532800;

/// The tar stream, or "" with `error` set when a name does not fit ustar's
/// 100-byte name field or a file its 8 GiB size field.
std::string buildTar(const std::vector<TarEntry>& entries, std::string& error);

/// data in a gzip member: deflated at zlib's default level, time 0, no
/// name, the Unix system byte whatever system builds it.
std::string gzipBytes(const std::string& data);
