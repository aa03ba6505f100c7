#pragma once

// Where the installer may delete and write, decided on facts gathered
// beforehand (identities, owners, modes, names), never on the text of a
// path, so that a link, a bind mount or ".." cannot pass for another place.
// Each rule is a pure function: install_dir.cc gathers, these decide.

#include <sys/types.h>

#include <string>
#include <vector>

#include "install/file_id.h"

/// What the rules need of one file's status.
struct Perms {
  uid_t uid = 0;
  mode_t mode = 0;
  bool everyUserWrites = false;  // others may write, or a group every local user is in
};

/// Who runs the installer.
struct Who {
  uid_t self = 0;
};

/// One folder on the way to dir and the component in it, as walked.
struct StepFacts {
  Perms parent;
  bool entryExists = false;
  Perms entry;
};

/// "" when another user can replace neither the component nor what it
/// leads to, else the reason after "refusing to install into DIR: ": a folder
/// every user may write without the sticky bit holds it, in a sticky or
/// everyone-writable folder the component is neither root's nor the user's,
/// or the folder that holds it is neither root's nor the user's.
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

/// Whether a name at a directory's top is one that only an installation
/// leaves there.
bool marksInstallation(const std::string& name);

/// "" when a directory whose top holds these names is empty (".DS_Store"
/// aside) or an earlier installation, holding "password",
/// "startupParameter" or "chainNode"; else the reason after
/// "refusing to remove DIR: ".
std::string removalRefusal(const std::vector<std::string>& topNames);

/// "refusing to ACTION DIR: why".
std::string refusalText(const std::string& action, const std::string& dir, const std::string& why);
