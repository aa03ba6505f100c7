#include "install/install_dir_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

constexpr uid_t kSelf = 501;
constexpr uid_t kOther = 502;
const Who kWho{kSelf, "me"};
const Who kRoot{0, "root"};

std::string nameOf(uid_t uid) { return uid == 0 ? "root" : uid == kSelf ? "me" : "op"; }

// The flag is for folders that every user can write through a shared group, which the mode does
// not show. perms(0, 0775) leaves it false, perms(0, 01777) sets it from the S_IWOTH bit, perms(0,
// 0775, true) from the argument.
Perms perms(uid_t uid, mode_t mode, bool everyone = false) {
  return {uid, static_cast<mode_t>(S_IFDIR | mode), everyone || (mode & S_IWOTH) != 0};
}

// Identities, not names, decide: the same inode number on another device is
// another directory.
TEST(GuardRefusal, ComparesDeviceAndInode) {
  // inst and onOther share inode 30 and differ in device alone, so a comparison by inode would
  // refuse onOther too.
  const FileId root{1, 2}, home{1, 20}, user{1, 21}, inst{1, 30}, onOther{2, 30};
  // The working directory comes first, its ancestors follow up to the root. As root is in this
  // list too, the first case also shows that the root reason goes before the working directory's.
  const std::vector<FileId> cwd = {user, home, root};
  struct Case {
    const char* name;
    FileId dir;
    // Both chains run from the innermost folder outwards: first for the key's path as written,
    // next for the file it leads to. An empty chain matches no directory.
    std::vector<FileId> keyName;
    std::vector<FileId> keyTarget;
    const char* reason;  // empty: allowed
  } cases[] = {
      {"the root", root, {}, {}, "refusing to remove D: it is the root directory"},
      {"the working directory",
       user,
       {},
       {},
       "refusing to remove D: it holds the working directory"},
      {"an ancestor of it", home, {}, {}, "refusing to remove D: it holds the working directory"},
      {"holding the key's name",
       inst,
       {inst, root},
       {},
       "refusing to remove D: the key file's path K lies inside it"},
      {"holding what the key links to",
       inst,
       {home, root},
       {inst, root},
       "refusing to remove D: the key file K links to a file inside it"},
      {"elsewhere", inst, {home, root}, {user, home, root}, ""},
      {"same inode, other device", onOther, {inst, root}, {inst, root}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardFacts facts{c.dir, root, cwd, c.keyName, c.keyTarget};
    EXPECT_EQ(guardRefusal(facts, "remove", "D", "K"), c.reason);
  }
}

// A folder on the way is judged with the component it holds. Its owner and
// the user who runs the installer are named: run with sudo, "another user"
// was the operator.
TEST(StepRefusal, RefusesWhatAnotherUserCouldReplace) {
  const std::string notMine = "belongs to op, not to me, who runs the installer";
  const std::string notRoots = "belongs to op, not to root, who runs the installer";
  struct Case {
    const char* name;
    Perms parent;
    bool entryExists;
    Perms entry;
    std::string reason;
    Who who = kWho;
  } cases[] = {
      {"the user's own folder", perms(kSelf, 0755), true, perms(kOther, 0755), ""},
      {"another user's folder", perms(kOther, 0755), true, perms(kSelf, 0755),
       "P " + notMine + ": run it as op, or choose a dir of your own"},
      {"another user's folder, nothing there yet", perms(kOther, 0700), false, {},
       "P " + notMine + ": run it as op, or choose a dir of your own"},
      {"the operator's folder, run with sudo", perms(kOther, 0755), true, perms(kOther, 0755),
       "P " + notRoots + ": run it as op, without sudo", kRoot},
      // As /usr/local on a Mac, or /Applications: group admin, mode 775.
      {"root's folder writable by its group", perms(0, 0775), true, perms(kSelf, 0755), ""},
      {"everyone's, not sticky", perms(0, 0777), false, {}, "P is writable by every user and not sticky"},
      {"everyone's by the shared group, not sticky", perms(0, 0775, true), true,
       perms(kSelf, 0755), "P is writable by every user and not sticky"},
      {"sticky, the user's entry", perms(0, 01777), true, perms(kSelf, 0755), ""},
      {"sticky, root's entry", perms(0, 01777), true, perms(0, 0755), ""},
      {"sticky, nothing there yet", perms(0, 01777), false, {}, ""},
      {"sticky, another user's entry", perms(0, 01777), true, perms(kOther, 0755),
       "E " + notMine + ", inside the shared folder P"},
      {"sticky but not everyone's, another user's entry", perms(0, 01755), true,
       perms(kOther, 0755), "E " + notMine + ", inside the shared folder P"},
      {"sticky, another user's entry, run with sudo", perms(0, 01777), true, perms(kOther, 0755),
       "E " + notRoots + ", inside the shared folder P: run it without sudo", kRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StepFacts facts{c.parent, c.entryExists, c.entry, nameOf(c.parent.uid),
                          nameOf(c.entry.uid)};
    EXPECT_EQ(stepRefusal(facts, c.who, "P", "E"), c.reason);
  }
}

TEST(ExistingDirUse, UsesOnlyWhatIsTheUsersOrRootsAndNotEveryonesToWrite) {
  using K = ExistingDir::Kind;
  struct Case {
    const char* name;
    ExistingDir facts;
    DirUse use;
  } cases[] = {
      {"nothing there", {K::Missing, {}, {}}, DirUse::Make},
      {"the user's", {K::Directory, perms(kSelf, 0755), {}}, DirUse::Replace},
      {"the user's, group-writable", {K::Directory, perms(kSelf, 0775), {}}, DirUse::Replace},
      {"the user's, 0777", {K::Directory, perms(kSelf, 0777), {}}, DirUse::NotOwn},
      {"the user's, sticky 1777", {K::Directory, perms(kSelf, 01777), {}}, DirUse::NotOwn},
      {"the user's, writable by the shared group",
       {K::Directory, perms(kSelf, 0775, true), {}},
       DirUse::NotOwn},
      {"root's, 0775 for its group", {K::Directory, perms(0, 0775), {}}, DirUse::Empty},
      {"root's, 0777", {K::Directory, perms(0, 0777), {}}, DirUse::NotOwn},
      {"another user's", {K::Directory, perms(kOther, 0700), {}}, DirUse::NotOwn},
      {"the user's link to the user's", {K::Directory, perms(kSelf, 0755), {kSelf}},
       DirUse::Replace},
      {"root's link to the user's", {K::Directory, perms(kSelf, 0755), {0}}, DirUse::Replace},
      {"the user's link, then another user's",
       {K::Directory, perms(kSelf, 0755), {kSelf, kOther}},
       DirUse::NotOwn},
      {"a link that leads nowhere", {K::DanglingLink, {}, {kSelf}}, DirUse::NotOwn},
      {"a file", {K::NotDirectory, {}, {}}, DirUse::NotDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(existingDirUse(c.facts, kWho), c.use);
  }
  // Root installing: root's directory is its own.
  EXPECT_EQ(existingDirUse({K::Directory, perms(0, 0755), {}}, kRoot), DirUse::Replace);
}

// The owner and write rule as a plain yes or no. Group write in 0775 does not count against a
// directory; the shared-group flag does.
TEST(MayTakeDirectory, TheUsersOrRootsThatNotEveryoneMayWrite) {
  EXPECT_TRUE(mayTakeDirectory(perms(kSelf, 0700), kWho));
  EXPECT_TRUE(mayTakeDirectory(perms(0, 0775), kWho));
  EXPECT_FALSE(mayTakeDirectory(perms(kSelf, 0777), kWho));
  EXPECT_FALSE(mayTakeDirectory(perms(kSelf, 0775, true), kWho));
  EXPECT_FALSE(mayTakeDirectory(perms(kOther, 0755), kWho));
}

// "dir":"/home/u2/" with a note of the user's named "password" once
// removed the home folder: every entry must be one an installation leaves.
TEST(RemovalRefusal, OnlyWhatAnInstallationLeaves) {
  const EntryKind file = EntryKind::Regular, folder = EntryKind::Directory;
  const std::string none = "it holds other files and is not an earlier installation";
  const std::vector<TopEntry> archive = {
      {"go-pilvax", file}, {"go-pilvaxRestart-mac", file}, {"pilvax.json", file}, {"lib", folder}};
  struct Case {
    const char* name;
    std::vector<TopEntry> entries;
    std::vector<TopEntry> extracted;
    std::string reason;
  } cases[] = {
      {"empty", {}, {}, ""},
      {"Finder's file only", {{".DS_Store", file}}, {}, ""},
      {"a whole installation",
       {{"password", file}, {"startupParameter", file}, {"chainNode", folder},
        {"go-pilvaxInstall-mac.zip", file}, {"go-pilvax", file}, {"go-pilvaxRestart-mac", file},
        {"pilvax.json", file}, {"lib", folder}, {".DS_Store", file}},
       archive, ""},
      {"one marker is enough", {{"chainNode", folder}}, {}, ""},
      {"a home folder with a note named password",
       {{"password", file}, {"Documents", folder}, {".bashrc", file}}, archive,
       "it holds .bashrc, which no installation leaves"},
      {"the first in byte order is named",
       {{"zeta", file}, {"password", file}, {"Alpha", file}}, {},
       "it holds Alpha, which no installation leaves"},
      {"a link named chainNode", {{"chainNode", EntryKind::SymbolicLink}}, {},
       "chainNode is a symbolic link"},
      {"a FIFO named password", {{"password", EntryKind::Fifo}}, {}, "password is a FIFO"},
      {"a folder named password", {{"password", folder}}, {}, "password is a directory"},
      {"a folder named .DS_Store", {{".DS_Store", folder}, {"password", file}}, {},
       ".DS_Store is a directory"},
      {"chainNode as a file", {{"chainNode", file}}, {}, "chainNode is a regular file"},
      {"an archive name of another kind", {{"password", file}, {"lib", file}}, archive,
       "lib is a regular file"},
      {"a socket", {{"startupParameter", EntryKind::Socket}}, {},
       "startupParameter is a socket"},
      {"a device", {{"password", EntryKind::CharacterDevice}}, {},
       "password is a character device"},
      // An upgrade whose archive lost a file: the earlier copy still names it.
      {"a name only an archive puts there", {{"password", file}, {"go-pilvax", file}}, archive,
       ""},
      {"the same name without that archive", {{"password", file}, {"go-pilvax", file}}, {},
       "it holds go-pilvax, which no installation leaves"},
      {"archive names but no marker", {{"go-pilvax", file}}, archive, none},
      {"the archive of a run without the trailing slash",
       {{".DS_Store", file}, {"go-pilvaxInstall-mac.zip", file}}, {}, none},
      // Names count as they are spelled.
      {"Password", {{"Password", file}}, {}, "it holds Password, which no installation leaves"},
      {"chainNode.old", {{"chainNode", folder}, {"chainNode.old", folder}}, {},
       "it holds chainNode.old, which no installation leaves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(removalRefusal({c.entries, c.extracted, "go-pilvaxInstall-mac.zip"}), c.reason);
  }
}

// A leading "~" gets a hint of its own because a shell expands it but the file calls do not:
// "~/nodeB/" would name a folder called "~" in the working directory.
TEST(PathFormRefusal, AsksForTheFullPath) {
  struct Case {
    const char* dir;
    const char* reason;
  } cases[] = {
      {"/Users/op/node/", ""},
      {"/", ""},
      {"node/",
       "refusing to install into node/: it is not a full path; write the full path, starting "
       "with \"/\""},
      {"./node/",
       "refusing to install into ./node/: it is not a full path; write the full path, starting "
       "with \"/\""},
      {"~/nodeB/",
       "refusing to install into ~/nodeB/: it is not a full path, and \"~\" is not expanded; "
       "write the full path, starting with \"/\""},
      {"~op/node/",
       "refusing to install into ~op/node/: it is not a full path, and \"~\" is not expanded; "
       "write the full path, starting with \"/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(pathFormRefusal(c.dir), c.reason);
  }
}

}  // namespace
