#pragma once

// One directory that a walk reached and judged, held so that every later
// call reaches that very directory, never one put in its place. The walk
// that judges the way to the installation directory ends in one of these
// for the folder that holds it; removing, making and opening the
// installation directory all go through it (see the rules in
// install/rooted_dir.h).

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sys_file.h"
#include "install/file_id.h"
#include "install/tree_remove.h"

/// Held open where the system allows: a lookup-only open (O_PATH, O_SEARCH)
/// needs no read permission. Where a folder may be searched but not read
/// and the system has no such open (the portable build, macOS 11), it is
/// held as the nearest open folder above it and each component from there
/// with its identity; every call then first looks at them again, one at a
/// time and never through a link, and fails with EAGAIN when one is no
/// longer the folder judged. Copies share the open folder.
class JudgedDir {
 public:
  /// Unusable: every call fails with EBADF.
  JudgedDir() = default;

  /// The root ("/") or the working directory, where a walk starts.
  static int openStart(bool absolute, JudgedDir& out);

  /// Its identity as opened.
  const FileId& id() const { return id_; }
  int status(struct stat& st) const;

  /// The status of `name` in it, a link not followed.
  int lstatChild(const std::string& name, struct stat& st) const;
  /// The target of the link `name` in it.
  int readLinkChild(const std::string& name, std::string& target) const;
  /// The directory `name` in it ("..": the one above), never through a link
  /// at the name itself; out's identity is what was opened.
  int openChild(const std::string& name, JudgedDir& out) const;

  /// mkdirat of `name` in it.
  int mkdir(const std::string& name, mode_t mode) const;
  /// removeTreeAt of `name` in it: the entry and all below it, only while it
  /// is still the object `judged`.
  int removeAll(const std::string& name, const FileId& judged, const RemovalHooks* hooks = nullptr,
                RemovalWatch* watch = nullptr) const;
  /// Opens the directory `name` in it for reading, only while it is still
  /// `judged` (else EAGAIN): the descriptor a RootedDir is made from.
  int openRoot(const std::string& name, const FileId& judged, Fd& out) const;
  /// Opens itself for reading.
  int openReadable(Fd& out) const;
  /// Whether an access control list lets other users write into it
  /// (aclLetsOthersWrite); false when it cannot be told.
  bool aclLetsOthersWrite() const;

  /// The identities of it and every directory above it, innermost first, up
  /// to the root.
  int ancestorChain(std::vector<FileId>& chain) const;

 private:
  struct Step {
    std::string name;
    FileId id;
  };

  // The path from anchor_ to name in it ("" for itself), once every step
  // is checked again.
  int reach(const std::string& name, std::string& path) const;

  std::shared_ptr<const Fd> anchor_;
  std::vector<Step> steps_;  // empty when anchor_ is the directory itself
  FileId id_;
};
