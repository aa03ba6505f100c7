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
/// the RootedDir must make no other call until the file is kept or gone.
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

  int parent_ = -1;
  std::string leaf_;
  std::string temp_;  // empty: written under leaf_ itself
  Fd fd_;
  bool made_ = false;
  int closeError_ = 0;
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
  /// borrowed: it stays valid until the next call. The folder is kept open
  /// for later calls with the same name (an archive fills its folders one
  /// after another) until forgetFolders(). Returns 0, ELOOP when a
  /// component is a symbolic link, ENOTDIR when it is a file, EACCES when it
  /// is a directory every user may write, or the error number.
  int openDirectory(std::string_view name, int& fd);

  /// Lets go of the folders kept open, so that the next call walks again
  /// from the root: for after another program may have changed the tree.
  void forgetFolders();

  /// Opens the file `name` for reading, non-blocking so that a FIFO cannot
  /// hold the open up. The errors of openDirectory for the folders on the
  /// way; ELOOP for a link at the name itself, EISDIR for a name ending in
  /// "." or "..".
  int openForReading(std::string_view name, Fd& out);

  /// Starts a new file at `name` made with `mode` (less the umask) from the
  /// start. Returns 0, the errors of openDirectory for the folders on the
  /// way, EISDIR for a directory at the name, ELOOP for a link there, or the
  /// error number.
  int createFile(std::string_view name, mode_t mode, NewFile& out);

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

  struct Cached {
    std::string path;
    Fd fd;
    uint64_t lastUse = 0;
  };

  std::string_view prefixed(std::string_view name);
  int openFolder(std::string_view path, int& fd);
  int openParent(std::string_view name, int& parent, std::string_view& leaf);
  int walk(std::string_view path, bool create, mode_t mode, Fd& out);
  int stepInto(const Fd& from, std::string_view part, bool create, mode_t mode, Fd& out,
               FileId& id);
  int stepBack(std::string_view path, Fd& current);
  int descend(const Fd& from, const std::string& part, Fd& out, FileId& id);
  int fromCache(std::string_view path);

  Fd root_;
  int rootError_ = EBADF;
  std::string prefix_;
  std::string shownDir_;
  std::string named_;  // prefix_ + the name being resolved
  std::vector<Level> levels_;
  std::vector<Cached> cache_;
  uint64_t uses_ = 0;
  Fd uncached_;
  std::string part_;  // reused, so that a step does not allocate
};
