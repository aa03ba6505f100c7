#include "install/install_dir_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "common/user_name.h"

namespace {

// Compares device and inode, not paths. An empty chain holds nothing, so a key that is no link
// passes the target test.
bool holds(const std::vector<FileId>& chain, const FileId& id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

bool rootOrSelf(uid_t uid, const Who& who) { return uid == 0 || uid == who.self; }

std::string notTheRunners(const std::string& owner, const Who& who) {
  return belongsToAnother(owner, who.name, "installer");
}

}  // namespace

std::string leftoverRefusal(const Perms& entry, const std::string& owner, bool isLink,
                            const Who& who) {
  if (!rootOrSelf(entry.uid, who)) return notTheRunners(owner, who);
  if (!isLink && (entry.mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by other users";
  return "";
}

std::string refusalText(const std::string& action, const std::string& dir, const std::string& why) {
  return "refusing to " + action + " " + dir + ": " + why;
}

std::string stepRefusal(const StepFacts& facts, const Who& who, const std::string& parentShown,
                        const std::string& entryShown) {
  const bool everyone = facts.parent.everyUserWrites || facts.parent.aclWrites;
  const bool sticky = (facts.parent.mode & S_ISVTX) != 0;
  if (everyone && !sticky) {
    return parentShown + (facts.parent.everyUserWrites
                              ? " is writable by every user and not sticky"
                              : " lets other users write into it through an access control list"
                                " and is not sticky");
  }
  const bool root = who.self == 0;
  // In a shared folder anyone may have made the entry: it may be a trap, so
  // running as its owner is no advice.
  if ((everyone || sticky) && facts.entryExists && !rootOrSelf(facts.entry.uid, who)) {
    return entryShown + " " + notTheRunners(facts.entryOwner, who) + ", inside the shared folder " +
           parentShown + (root ? ": run it without sudo" : "");
  }
  // Whoever owns a folder may rename what it holds, and so swap the
  // installation for a folder of their own between the steps.
  if (!rootOrSelf(facts.parent.uid, who)) {
    return parentShown + " " + notTheRunners(facts.parentOwner, who) + ": run it as " +
           facts.parentOwner + (root ? ", without sudo" : ", or choose a dir of your own");
  }
  return "";
}

std::string guardRefusal(const GuardFacts& facts, const std::string& action,
                         const std::string& shownDir, const std::string& shownKey) {
  // Comes first because the root ends each full chain and would otherwise be reported as holding
  // the working directory.
  if (facts.dir == facts.root) return refusalText(action, shownDir, "it is the root directory");
  // With the working directory /a/b/c the chain is c, b, a, root: /a/b is refused, while /a/b/c/d
  // is not in it and passes.
  if (holds(facts.cwdChain, facts.dir)) {
    return refusalText(action, shownDir, "it holds the working directory");
  }
  if (holds(facts.keyNameChain, facts.dir)) {
    return refusalText(action, shownDir, "the key file's path " + shownKey + " lies inside it");
  }
  if (holds(facts.keyTargetChain, facts.dir)) {
    return refusalText(action, shownDir, "the key file " + shownKey + " links to a file inside it");
  }
  return "";
}

std::string pathFormRefusal(const std::string& dir) {
  // The test for empty comes before the look at the first character; an empty dir gets the plain
  // reason, "~/node" the one about "~".
  if (!dir.empty() && dir[0] == '/') return "";
  const std::string why = !dir.empty() && dir[0] == '~'
                              ? "it is not a full path, and \"~\" is not expanded"
                              : "it is not a full path";
  return refusalText("install into", dir, why + "; write the full path, starting with \"/\"");
}

bool mayTakeDirectory(const Perms& dir, const Who& who) {
  return rootOrSelf(dir.uid, who) && !dir.everyUserWrites && !dir.aclWrites;
}

DirUse existingDirUse(const ExistingDir& facts, const Who& who) {
  switch (facts.kind) {
    case ExistingDir::Missing:
      return DirUse::Make;
    case ExistingDir::DanglingLink:
      return DirUse::NotOwn;
    case ExistingDir::NotDirectory:
      return DirUse::NotDirectory;
    case ExistingDir::Directory:
      break;
  }
  // One foreign link is enough, even when it leads to the user's own directory, since its owner
  // can point it elsewhere.
  for (uid_t owner : facts.linkOwners) {
    if (!rootOrSelf(owner, who)) return DirUse::NotOwn;
  }
  if (!mayTakeDirectory(facts.dir, who)) return DirUse::NotOwn;
  // Root's folder, made for this user by an admin: this user can empty it
  // but seldom remove it from where it stands.
  return facts.dir.uid == who.self ? DirUse::Replace : DirUse::Empty;
}

namespace {

struct KindName {
  mode_t type;
  EntryKind kind;
  const char* text;
};

const KindName kKindNames[] = {
    {S_IFREG, EntryKind::Regular, "a regular file"},
    {S_IFDIR, EntryKind::Directory, "a directory"},
    {S_IFLNK, EntryKind::SymbolicLink, "a symbolic link"},
    {S_IFIFO, EntryKind::Fifo, "a FIFO"},
    {S_IFSOCK, EntryKind::Socket, "a socket"},
    {S_IFCHR, EntryKind::CharacterDevice, "a character device"},
    {S_IFBLK, EntryKind::BlockDevice, "a block device"},
};

const char* kindText(EntryKind kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.text;
  }
  return "a file of an unknown kind";
}

// One of them at the top is what makes a folder an earlier installation.
bool marksInstallation(const std::string& name) {
  return name == "password" || name == "startupParameter" || name == "chainNode";
}

}  // namespace

EntryKind entryKindOf(mode_t mode) {
  for (const KindName& k : kKindNames) {
    if ((mode & S_IFMT) == k.type) return k.kind;
  }
  return EntryKind::Unknown;
}

std::string removalRefusal(const RemovalFacts& facts) {
  std::multimap<std::string, EntryKind> leaves = {
      {"password", EntryKind::Regular},
      {"startupParameter", EntryKind::Regular},
      // Finder leaves one in every folder it shows.
      {".DS_Store", EntryKind::Regular},
      {"chainNode", EntryKind::Directory},
      {facts.archiveName, EntryKind::Regular},
  };
  for (const TopEntry& top : facts.extracted) leaves.emplace(top.name, top.kind);
  std::vector<TopEntry> entries = facts.entries;
  std::sort(entries.begin(), entries.end(),
            [](const TopEntry& a, const TopEntry& b) { return a.name < b.name; });
  bool marked = false;
  bool other = false;
  for (const TopEntry& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    const auto [first, last] = leaves.equal_range(entry.name);
    const bool fits =
        std::any_of(first, last, [&](const auto& leaf) { return leaf.second == entry.kind; });
    if (first == last) return "it holds " + entry.name + ", which no installation leaves";
    if (!fits) return entry.name + " is " + kindText(entry.kind);
    if (marksInstallation(entry.name)) {
      marked = true;
    } else if (entry.name != ".DS_Store") {
      other = true;
    }
  }
  return marked || !other ? "" : "it holds other files and is not an earlier installation";
}
