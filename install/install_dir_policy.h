#pragma once

// Where the installer may delete and write, decided on facts gathered
// beforehand (identities, owners, modes, names), never on the text of a
// path. Each rule is a pure function: install_dir.cc gathers, these decide.
// Why they suffice: the rules in install/rooted_dir.h.

#include <sys/types.h>

#include <string>
#include <vector>

#include "install/file_id.h"

/// What the rules need of one file's status.
struct Perms {
  uid_t uid = 0;
  mode_t mode = 0;
  bool everyUserWrites = false;  // others may write, or a group every local user is in
  bool aclWrites = false;        // an access control list lets other users write
};

/// Who runs the installer.
struct Who {
  uid_t self = 0;
  std::string name;  // the user's name, or "uid N" for one without
};

/// One folder on the way to dir and the component in it, as walked.
struct StepFacts {
  Perms parent;
  bool entryExists = false;
  Perms entry;
  std::string parentOwner;  // the owners' names, or "uid N"
  std::string entryOwner;
};

/// "" when another user can replace neither the component nor what it
/// leads to, else the reason after "refusing to install into DIR: ": a folder
/// every user may write without the sticky bit holds it, in a sticky or
/// everyone-writable folder the component is neither root's nor the user's,
/// or the folder that holds it is neither root's nor the user's. An owner
/// is named beside the user who runs the installer; run as root, the reason
/// says not to use sudo ("PATH belongs to op, not to root, who runs the
/// installer: run it as op, without sudo").
std::string stepRefusal(const StepFacts& facts, const Who& who, const std::string& parentShown,
                        const std::string& entryShown);

/// What the guard compares. Each chain runs from a directory up to the root,
/// innermost first: the working directory's, the one of the directory that
/// holds the key file's name, and, when the key path is a link, the one of
/// the directory that holds the file it leads to (else empty).
struct GuardFacts {
  FileId dir;
  FileId root;
  std::vector<FileId> cwdChain;
  std::vector<FileId> keyNameChain;
  std::vector<FileId> keyTargetChain;
};

/// The decision on gathered facts: empty when allowed, else the reason,
/// "refusing to ACTION DIR: why", with shownDir and shownKey as written.
std::string guardRefusal(const GuardFacts& facts, const std::string& action,
                         const std::string& shownDir, const std::string& shownKey);

/// "" when dir is an absolute path, else the whole reason, which asks for
/// the full path (a "~" is never expanded).
std::string pathFormRefusal(const std::string& dir);

/// What stands at dir before the run, links of the name followed.
struct ExistingDir {
  enum Kind { Missing, Directory, DanglingLink, NotDirectory } kind = Missing;
  Perms dir;                      // Directory only
  std::vector<uid_t> linkOwners;  // the links followed from dir's own name
};

enum class DirUse {
  Make,          // nothing there: made afresh
  Replace,       // removed, then made afresh
  Empty,         // root's: what is in it is removed, it stays and is used
  NotOwn,        // not the user's to use: nothing is touched, "mkdir error!"
  NotDirectory,  // refused before anything is touched
};

/// How the run treats what stands at dir. A directory is used when it is
/// the user's own or root's, reached by no link but the user's or root's,
/// and not every user may write it.
DirUse existingDirUse(const ExistingDir& facts, const Who& who);

/// Whether a directory found or made at dir may be written into: the
/// user's own or root's, and not every user may write it.
bool mayTakeDirectory(const Perms& dir, const Who& who);

/// What stands at a name, as lstat tells it.
enum class EntryKind {
  Regular,
  Directory,
  SymbolicLink,
  Fifo,
  Socket,
  CharacterDevice,
  BlockDevice,
  Unknown,
};
/// "" when an entry that a failed removal left below dir may stay there for
/// the run to go on: root's or the user's, and, but for a link, writable by
/// no one else. Else why, after the entry's path: "belongs to OWNER, not to
/// USER, who runs the installer" (owner: the entry owner's name).
std::string leftoverRefusal(const Perms& entry, const std::string& owner, bool isLink,
                            const Who& who);


/// The kind of what a stat's st_mode describes.
EntryKind entryKindOf(mode_t mode);

/// One name at the top of a directory and what stands there.
struct TopEntry {
  std::string name;
  EntryKind kind = EntryKind::Regular;
  bool operator==(const TopEntry& other) const { return name == other.name && kind == other.kind; }
};

/// What the removal of an existing dir is decided on.
struct RemovalFacts {
  std::vector<TopEntry> entries;    // at dir's top, in any order
  std::vector<TopEntry> extracted;  // what the archive being installed and the
                                    // earlier copy in dir, when readable,
                                    // put at the top when extracted
  std::string archiveName;          // the archive's, and so its copy's, file name
};

/// "" when every entry at dir's top is one an installation leaves
/// ("password", "startupParameter", ".DS_Store" and the archive's copy as
/// regular files, "chainNode" as a directory, and what an extraction puts
/// there, of the kind it puts there), and one of "password",
/// "startupParameter" and "chainNode" is among them or nothing is there but
/// a ".DS_Store". Else the reason after "refusing to remove DIR: ", naming
/// the first entry in byte order that no installation leaves ("it holds
/// NAME, which no installation leaves") or that is of the wrong kind ("NAME
/// is a symbolic link").
std::string removalRefusal(const RemovalFacts& facts);

/// "refusing to ACTION DIR: why".
std::string refusalText(const std::string& action, const std::string& dir, const std::string& why);
