#pragma once

// One directory and everything below it, reached only from the descriptor
// of the directory itself, one component at a time: no symbolic link below
// it is ever followed, ".." never climbs above it, and no directory that
// every user may write is entered, whatever another process renames or
// replaces meanwhile. Files are written only as new inodes. Names are split
// on "/" only; "." is skipped and ".." goes back to the real directory the
// walk came from (at the root it stays there).

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_text.h"
#include "common/sys_file.h"
#include "install/file_id.h"

/// A file being written under a new inode: made under its own name when
/// nothing stands there, else under a temporary name in the same folder and
/// renamed over the old entry by keep(). So a file someone holds open (or a
/// placeholder, under any spelling a case-insensitive volume takes for the
/// name) never sees the new bytes, and a file that fails leaves nothing
/// behind: an earlier one of the same name stays as it was. Until kept, the
/// new file is removed when the object goes. Made by RootedDir::createFile;
/// it holds its own descriptor of the folder it is made in.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.get(); }

  /// Closes the file; 0 or the error number. A file system that stores the
  /// data only at close (NFS, SMB) reports a failed write here, and the file
  /// is then never kept.
  int close();

  /// Closes the file if it is open (as close()) and puts it in place; 0 or
  /// the error number.
  int keep();

 private:
  friend class RootedDir;
  int create(int parent, std::string_view leaf, mode_t mode);
  int createTemporary(mode_t mode);

  Fd parent_;
  std::string leaf_;
  std::string temp_;  // empty: written under leaf_ itself
  Fd fd_;
  bool made_ = false;
  int closeError_ = 0;
};

/// Folders of one RootedDir kept open by the one who walks many names below
/// them (an archive fills its folders one after another): later names in
/// the same folder then need no walk. What it holds goes with it, so a tree
/// that another program changes later is walked afresh.
class FolderCache {
 public:
  FolderCache() = default;
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

 private:
  friend class RootedDir;
  struct Cached {
    std::string path;
    Fd fd;
    uint64_t lastUse = 0;
  };
  // The folder kept for path, or -1.
  int find(std::string_view path);
  // Keeps fd for path, unless path is too long; the descriptor to use.
  int keep(std::string_view path, Fd& fd, Fd& uncached);

  std::vector<Cached> entries_;
  uint64_t uses_ = 0;
};

class RootedDir {
 public:
  /// Unusable: every call fails with EBADF.
  RootedDir() = default;

  /// Takes over dir, the open directory every name is resolved in; it is
  /// never opened again by path. namePrefix goes in front of every name
  /// given (the last component of a configured directory written without
  /// its trailing "/", whose files are named "DIRpassword" in the folder
  /// that holds it). shownDir is the directory as configured: shown(name)
  /// gives shownDir + name for messages.
  RootedDir(Fd dir, std::string namePrefix, std::string shownDir);

  /// Opens the directory at path (links in path itself are followed), with
  /// no prefix, shown as path; for tools and tests that start from a path.
  /// error() tells whether the open failed.
  static RootedDir openPath(const std::string& path);

  /// 0, or why the root is unusable (every call then fails with it).
  int error() const { return rootError_; }
  /// The root's descriptor (-1 when unusable).
  int fd() const { return root_.get(); }
  const std::string& shownDir() const { return shownDir_; }
  std::string shown(std::string_view name) const;

  /// Makes the directory `name` and every missing one on the way, each
  /// with `mode`, never writable by group or others. A real directory
  /// already there is no failure. Returns 0, ENOTDIR when a link or a file
  /// stands in the way, EACCES for a directory every user may write, or the
  /// error number.
  int makeDirectories(std::string_view name, mode_t mode);

  /// Opens the directory `name` (every component must exist). fd is
  /// borrowed: it stays valid until the next call. Returns 0, ELOOP when a
  /// component is a symbolic link, ENOTDIR when it is a file, EACCES when it
  /// is a directory every user may write, or the error number.
  int openDirectory(std::string_view name, int& fd);

  /// Opens the file `name` for reading, non-blocking so that a FIFO cannot
  /// hold the open up. The errors of openDirectory for the folders on the
  /// way; ELOOP for a link at the name itself, EISDIR for a name ending in
  /// "." or "..".
  int openForReading(std::string_view name, Fd& out);

  /// Starts a new file at `name` made with `mode` (less the umask) from the
  /// start; the folder that holds it is taken from `folders` when given
  /// and kept there. Returns 0, the errors of openDirectory for the folders
  /// on the way, EISDIR for a directory at the name, ELOOP for a link there,
  /// or the error number.
  int createFile(std::string_view name, mode_t mode, NewFile& out, FolderCache* folders = nullptr);

  /// createFile, the data written, kept. On failure the step that failed
  /// ("open", or "write" for a write or the close) with the name as shown;
  /// nothing is left behind then.
  PathError writeFile(std::string_view name, std::string_view data, mode_t mode);

 private:
  // One directory of the walk's current path: where its name lies in the
  // path being walked, and what it was, so that ".." can be checked.
  struct Level {
    size_t start;
    size_t length;
    FileId id;
  };

  std::string_view prefixed(std::string_view name);
  int openFolder(std::string_view path, int& fd, FolderCache* folders);
  int openParent(std::string_view name, int& parent, std::string_view& leaf,
                 FolderCache* folders = nullptr);
  int walk(std::string_view path, bool create, mode_t mode, Fd& out);
  int stepInto(const Fd& from, std::string_view part, bool create, mode_t mode, Fd& out,
               FileId& id);
  int stepBack(std::string_view path, Fd& current);
  int descend(const Fd& from, const std::string& part, Fd& out, FileId& id);

  Fd root_;
  int rootError_ = EBADF;
  std::string prefix_;
  std::string shownDir_;
  std::string named_;  // prefix_ + the name being resolved
  std::vector<Level> levels_;
  Fd lastFolder_;  // the folder the last call opened
  std::string part_;  // reused, so that a step does not allocate
};
