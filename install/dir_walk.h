#pragma once

// Directories below one root, reached from the root's descriptor one
// component at a time: no symbolic link below the root is ever followed,
// and ".." never climbs above it, whatever another process renames or
// replaces meanwhile. Names are split on "/" only; "." is skipped and ".."
// goes back to the real directory the walk came from.

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys_file.h"

class DirWalk {
 public:
  /// With oneCall false, the system's one-call walk is never tried (tests
  /// of the component walk on systems that have one).
  explicit DirWalk(bool oneCall = true) : oneCall_(oneCall) {}

  /// Opens root; links in root's own path are followed. Returns 0 or the
  /// error number, and then every later call fails with it.
  int open(const std::string& root);

  /// Makes the directory `path` and every missing one on the way, each
  /// with `mode`; a real directory already there is no failure. Returns 0,
  /// ENOTDIR when a link or a file stands in the way, or the error number.
  int makeDirectories(std::string_view path, mode_t mode);

  /// Opens the directory `path` (every component must exist), keeping it
  /// for later calls; `fd` stays valid until the next call. Returns 0, ELOOP
  /// when a component is a symbolic link, ENOTDIR when it is a file, or the
  /// error number.
  int openDirectory(std::string_view path, int& fd);

  /// The root's descriptor (-1 when open failed).
  int root() const { return root_.get(); }

 private:
  // One directory of the walk's current path: where its name lies in the
  // path being walked, and what it was, so that ".." can be checked.
  struct Level {
    size_t start;
    size_t length;
    dev_t dev;
    ino_t ino;
    bool known;  // dev and ino are set
  };

  struct Cached {
    std::string path;
    Fd fd;
    uint64_t lastUse = 0;
  };

  int walk(std::string_view path, bool create, mode_t mode, Fd& out);
  int stepInto(const Fd& from, std::string_view part, bool create, mode_t mode, Fd& out);
  int stepBack(std::string_view path, Fd& current);
  int descend(const Fd& from, const std::string& part, Fd& out);
  int fromCache(std::string_view path);

  bool oneCall_;
  Fd root_;
  int rootError_ = EBADF;
  std::vector<Level> levels_;
  std::vector<Cached> cache_;
  uint64_t uses_ = 0;
  Fd uncached_;
  std::string part_;  // reused, so that a step does not allocate
};
