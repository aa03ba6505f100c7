#pragma once

// The installer writes, reads and removes only through one chain of
// handles, from the folder that receives the files down. Why that is safe,
// once, as rules; each names the function that enforces it and the test
// that shows it.
//
// What is judged
//  1. Every folder on the way to dir, links followed as the system follows
//     them and each link a component of its own, is root's or the user's;
//     none that every user may write holds the next component unless it is
//     sticky, and there the component is root's or the user's. A folder
//     whose access control list lets another user write counts as one
//     every user may write (aclLetsOthersWrite), here and in rules 3 and 6.
//     stepRefusal, through resolvePath's onStep. Tests:
//     SharedParents.RefusesWhatAnotherUserCouldReplace,
//     FoldersOnTheWay.AreJudgedWhereDotDotOrALinkLeads,
//     SharedParents.AFolderAnAccessListLetsAnotherUserWriteIsNotUsed.
//  2. What is entered is what was judged: each component is looked at,
//     judged, opened, and the open compared by device and inode with the
//     look. resolvePath (EAGAIN). Test:
//     ResolvePath.RefusesAComponentReplacedAfterItsLook.
//  3. The folder that receives the files, dir itself or, for a dir written
//     without its "/", the folder that holds it, is root's or the user's and
//     not writable by every user. checkInstallDir and makeInstallDir, with
//     mayTakeDirectory. Tests:
//     SharedParents.FilesBesideADirWithoutItsSlashGoOnlyWhereOnlyTheUserWrites,
//     ExistingDir.OneEveryUserMayWriteIsNotUsed.
//  4. What is made or taken is judged again once it is there, and the path
//     is walked again to it. makeInstallDir. Tests:
//     InstallDir.MakeRefusesADirectoryPutThereAfterTheCheck,
//     DotDot.DirReachedThroughAFolderJustMadeIsCheckedBeforeWriting.
//
// What can be reached
//  5. The walk ends in a handle for the folder that holds dir, never in a
//     path: the old installation is removed, made and opened by its one
//     name there. A folder that cannot be held open (searchable, not
//     readable, without a lookup-only open) is held as the open folder above
//     it and the components from there, each looked at again before every
//     use. JudgedDir (reach). Tests: Parents.AFolderThatCannotBeReadOnTheWay,
//     ResolvePath.GoesThroughAFolderThatCannotBeRead.
//  6. Below dir every name is walked from dir's descriptor, one component at
//     a time: ".." goes back to the folder the walk came from and never above
//     the root, and no folder that every user may write is entered.
//     RootedDir::walk, stepBack, descend. Tests:
//     RootedDir.StepsBackNeverLeaveTheRoot,
//     RootedDir.StepsBackNeverFollowAFolderMovedOutside,
//     RootedDir.FolderEveryUserMayWriteIsNeverEntered.
//  7. Only the extraction keeps folders open between names, in a cache of
//     its own that goes when it ends; a new file holds its own descriptor of
//     its folder. FolderCache, NewFile::create. Tests:
//     Unzip.LaterStepsSeeFoldersMadeAnew,
//     RootedDir.ANewFileOutlivesTheFoldersItCameFrom.
//
// What is never followed
//  8. No symbolic link below dir, at a step or at the name itself, and none
//     in the old installation. RootedDir::descend, openForReading,
//     NewFile::create; TreeRemoval::visit. Tests:
//     RootedDir.NoLinkBelowTheRootIsFollowed,
//     RootedDirInstall.LinksTheInitRunLeavesAreNotFollowed,
//     RemoveTreeAt.RemovesEverythingBelowButNoLinkTarget.
//  9. Files are written only as new inodes, made with their final mode; a
//     file that fails leaves nothing. NewFile. Tests:
//     RootedDir.WrittenFileIsAlwaysANewInode,
//     RootedDirInstall.APlaceholderHeldOpenNeverSeesTheKey.
//
// What is never removed
// 10. Anything but an earlier installation, and anything but the very
//     object judged. removalRefusal; removeTreeAt's identity checks. Tests:
//     ExistingDir.OnlyWhatAnInstallationLeavesIsRemoved,
//     InstallDir.RemovalLeavesAFolderSwappedInAfterTheCheck.
// 11. The root, or a directory that holds the working directory or the key
//     file's path. guardRefusal, before the removal and again after the
//     make. Tests: CheckInstallDir.ResolvesPathsBeforeDeciding,
//     Mounts.GuardKnowsABoundAliasForWhatItIs.
// 12. The key file, config, the archive, and any folder that holds the key
//     or the run folder, by device and inode whatever path reaches them: the
//     removal stops where it meets one, and one at dir's top is refused
//     before anything goes. RemovalWatch::kept, in TreeRemoval::visit;
//     checkInstallDir. Tests: RemoveTreeAt.StopsAtWhatItMustKeep,
//     CheckInstallDir.RefusesADirThatHoldsWhatTheRunNeeds,
//     Mounts.RemovalKeepsTheKeyAndTheRunFolderReachedThroughABoundAlias.
// 13. Anything on another file system or bound in from elsewhere. TreeRemoval
//     ::visit. Tests: RemoveTreeAt.StaysOnItsFileSystem,
//     Mounts.RemovalLeavesOtherFileSystemsAndBoundFoldersWhole.
// 14. The removal's work is bounded, and after one that fails the run goes
//     on only when what is left is root's or the user's and writable by no
//     one else. TreeRemoval::startPass; removeOldInstallation with
//     leftoverRefusal. Tests: RemoveTreeAt.EndsWhileWritersKeepAdding,
//     FailedRemoval.GoesOnOnlyWhenWhatIsLeftIsTheUsersAlone.
//
// What still takes a path: cp of the archive into dir, chmod of the
// programs and the installed key, the node's runs, and the read of the
// user's key file. They come after rules 1 to 4, in a tree that only the
// user or root can change, and dir is absolute, so no path reads as an
// option.
//
// RootedDir itself: one directory and everything below it, reached only
// from the directory's descriptor. Names are split on "/" only; "." is
// skipped and ".." goes back to the real directory the walk came from (at
// the root it stays there).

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
