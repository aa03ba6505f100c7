#include "install/install_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/error_text.h"
#include "common/platform.h"
#include "common/user_name.h"
#include "install/archive_tops.h"
#include "install/install_dir_policy.h"
#include "install/path_probe.h"
#include "install/path_resolver.h"
#include "install/running_node_check.h"
#include "install/tree_remove.h"

namespace {

const std::string kRemove = "remove";
const std::string kInstallInto = "install into";

Who currentWho() {
  Who who;
  who.self = ::geteuid();
  who.name = userName(who.self);
  return who;
}

Perms permsOf(const struct stat& st, bool aclWrites = false) {
  return {st.st_uid, st.st_mode, writableByEveryUser(st), aclWrites};
}

/// Each folder on the way judged as it is met; why holds the refusal.
std::function<bool(const PathStep&)> judgeEachStep(const Who& who, std::string& why) {
  return [&who, &why](const PathStep& step) {
    StepFacts facts;
    facts.parent = permsOf(step.parent, step.parentDir.aclLetsOthersWrite());
    facts.parentOwner = userName(step.parent.st_uid);
    facts.entryExists = step.entry != nullptr;
    if (step.entry) {
      facts.entry = permsOf(*step.entry);
      facts.entryOwner = userName(step.entry->st_uid);
    }
    why = stepRefusal(facts, who, step.parentShown, step.entryShown);
    return why.empty();
  };
}

bool endsWithSlash(const std::string& dir) { return !dir.empty() && dir.back() == '/'; }

int duplicate(int fd, Fd& out) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  out.reset(copy);
  return 0;
}

int chainOfPath(const std::string& path, bool followLast, std::vector<FileId>& chain) {
  ResolveOptions options;
  options.followLast = followLast;
  Resolved end;
  if (int err = resolvePath(path, options, [](const PathStep&) { return true; }, end)) return err;
  return end.dir.ancestorChain(chain);
}

/// The facts besides the directory's own identity; false with the reason.
bool gatherGuardFacts(const std::string& action, const std::string& dir, const std::string& key,
                      GuardFacts& facts, std::string& reason) {
  struct stat st;
  if (::stat("/", &st) != 0) {
    reason = refusalText(action, dir, "cannot look at the root: " + systemDescription(errno));
    return false;
  }
  facts.root = fileIdOf(st);
  JudgedDir cwd;
  int err = JudgedDir::openStart(false, cwd);
  if (err == 0) err = cwd.ancestorChain(facts.cwdChain);
  if (err != 0) {
    reason = refusalText(action, dir, "cannot resolve the working directory: " + systemDescription(err));
    return false;
  }
  if (key.empty()) return true;
  err = holdsNul(key) ? EINVAL : chainOfPath(key, false, facts.keyNameChain);
  // The key file itself, for a directory path without its "/" that names it.
  if (err == 0 && statPath(key, st) == 0) {
    facts.keyNameChain.insert(facts.keyNameChain.begin(), fileIdOf(st));
  }
  if (err == 0 && lstatPath(key, st) == 0 && S_ISLNK(st.st_mode)) {
    err = chainOfPath(key, true, facts.keyTargetChain);
  }
  if (err != 0) {
    reason = refusalText(action, dir, "cannot resolve the key file: " + systemDescription(err));
    return false;
  }
  return true;
}

std::string guardOn(const FileId& id, const std::string& action, const std::string& dir,
                    const std::string& key, GuardFacts& facts) {
  facts.dir = id;
  std::string reason;
  if (!gatherGuardFacts(action, dir, key, facts, reason)) return reason;
  return guardRefusal(facts, action, dir, key);
}

void keep(InstallDirPlan& plan, const FileId& id, const std::string& shown) {
  plan.kept.push_back(id);
  plan.keptShown.push_back(shown);
}

/// What the removal must keep: the folders that hold the working directory
/// or the key file as the guard found them, the key file and the run's
/// files, each by identity.
void gatherKept(const GuardFacts& facts, const std::string& key,
                const std::vector<std::string>& runFiles, InstallDirPlan& plan) {
  for (const FileId& id : facts.cwdChain) keep(plan, id, "the working directory");
  for (const auto* chain : {&facts.keyNameChain, &facts.keyTargetChain}) {
    for (const FileId& id : *chain) keep(plan, id, key);
  }
  // The key file itself, as stat sees it, heads keyNameChain; a link at its
  // name is kept as well.
  struct stat st;
  if (!key.empty() && lstatPath(key, st) == 0) keep(plan, fileIdOf(st), key);
  for (const std::string& file : runFiles) {
    if (lstatPath(file, st) == 0) keep(plan, fileIdOf(st), file);
    if (statPath(file, st) == 0) keep(plan, fileIdOf(st), file);
  }
}

/// The text after "refusing to install into DIR: " for the first entry a
/// failed removal leaves that must not stay, or "".
std::function<void(const std::string&, const struct stat&)> judgeLeftovers(
    const std::string& shownTop, bool judgeTop, const Who& who, std::string& why) {
  return [shownTop, judgeTop, &who, &why](const std::string& path, const struct stat& st) {
    if (!why.empty() || (path.empty() && !judgeTop)) return;
    const std::string what =
        leftoverRefusal(permsOf(st), userName(st.st_uid), S_ISLNK(st.st_mode), who);
    if (what.empty()) return;
    std::string shown = shownTop;
    if (!path.empty() && shown.back() != '/') shown.push_back('/');
    why = "the removal left " + shown.append(path) + ", which " + what;
  };
}

/// The entries at the top of the directory open as dirFd, but "." and
/// "..", each with its kind (links not followed) and, in ids when given,
/// its identity; one gone meanwhile is left out. Returns 0 or the error
/// number.
int topEntries(int dirFd, std::vector<TopEntry>& entries, std::vector<FileId>* ids = nullptr) {
  Fd copy;
  if (int err = duplicate(dirFd, copy)) return err;
  DirStream stream(::fdopendir(copy.get()));
  if (!stream) return errno;
  copy.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) return errno;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    entries.push_back({name, entryKindOf(st.st_mode)});
    if (ids) ids->push_back(fileIdOf(st));
  }
}

/// What the decision on removing the directory open as dirFd needs: its
/// entries, and what the archive being installed and the earlier copy
/// inside it (when it reads) put at the top; ids: the entries' identities.
int gatherRemovalFacts(int dirFd, const InstalledArchive& archive, RemovalFacts& facts,
                       std::vector<FileId>& ids) {
  if (int err = topEntries(dirFd, facts.entries, &ids)) return err;
  facts.archiveName = archive.name;
  facts.extracted = archive.tops;
  const ArchiveFacts earlier = examineArchive(dirFd, archive.name, false);
  facts.extracted.insert(facts.extracted.end(), earlier.tops.begin(), earlier.tops.end());
  return 0;
}

}  // namespace

std::string checkInstallDir(const std::string& dir, const std::string& keyFile,
                            const InstalledArchive& archive, InstallDirPlan& plan,
                            const std::vector<std::string>& runFiles) {
  plan = InstallDirPlan();
  plan.shown = dir;
  std::string reason = pathFormRefusal(dir);
  if (!reason.empty()) return reason;
  // As the system sees it first: "stat DIR: not a directory" for a file
  // named with the trailing "/", a folder on the way that cannot be searched.
  if (const PathProbe probe = PathExists(dir); probe.error.failed()) return probe.error.text();
  const Who who = currentWho();
  std::string why;
  Resolved end;
  int err = resolvePath(dir, ResolveOptions(), judgeEachStep(who, why), end);
  if (err == kWalkStopped) return refusalText(kInstallInto, dir, why);
  if (err != 0) {
    return refusalText(kInstallInto, dir, "cannot check its path: " + systemDescription(err));
  }
  // Without its "/", the files land beside dir: where they land is judged
  // as dir itself would be, so that no other user can have put them there.
  if (!endsWithSlash(dir) && !end.writtenParentMissing &&
      !mayTakeDirectory(permsOf(end.writtenParentStat, end.writtenParent.aclLetsOthersWrite()),
                        who)) {
    plan.notOwn = true;
    return "";
  }
  ExistingDir found;
  if (end.viaDanglingLink) {
    found.kind = ExistingDir::DanglingLink;
  } else if (end.endsAtNonDirectory) {
    found.kind = ExistingDir::NotDirectory;
  } else if (!end.passedMissing) {
    found.kind = ExistingDir::Directory;
    found.dir = permsOf(end.dirStat, end.dir.aclLetsOthersWrite());
    for (const struct stat& link : end.lastLinks) found.linkOwners.push_back(link.st_uid);
  }
  GuardFacts guard;
  if (found.kind == ExistingDir::Directory) {
    reason = guardOn(fileIdOf(end.dirStat), kRemove, dir, keyFile, guard);
    if (!reason.empty()) return reason;
  }
  switch (existingDirUse(found, who)) {
    case DirUse::Make:
      return "";
    case DirUse::NotOwn:
      plan.notOwn = true;
      return "";
    case DirUse::NotDirectory:
      return refusalText(kRemove, dir, "it is not a directory, so not an earlier installation");
    case DirUse::Replace:
      break;
    case DirUse::Empty:
      plan.keep = true;
      break;
  }
  plan.judged = fileIdOf(end.dirStat);
  plan.name = end.name;
  Fd opened;
  RemovalFacts facts;
  std::vector<FileId> topIds;
  plan.parent = end.parent;
  err = plan.parent.openRoot(plan.name, plan.judged, opened);
  if (err == 0) err = gatherRemovalFacts(opened.get(), archive, facts, topIds);
  if (err != 0) return refusalText(kRemove, dir, "cannot read it: " + systemDescription(err));
  reason = removalRefusal(facts);
  if (!reason.empty()) return refusalText(kRemove, dir, reason);
  reason = runningNodeRefusal(opened.get(), dir);
  if (!reason.empty()) return reason;
  gatherKept(guard, keyFile, runFiles, plan);
  // What the removal would meet first is looked at now, before anything
  // goes; deeper ones stop the removal where it meets them.
  for (const FileId& top : topIds) {
    for (size_t i = 0; i < plan.kept.size(); ++i) {
      if (plan.kept[i] == top) {
        return refusalText(kRemove, dir, "it holds " + plan.keptShown[i]);
      }
    }
  }
  plan.exists = true;
  return "";
}

RemovalOutcome removeOldInstallation(InstallDirPlan& plan, std::string& reason) {
  if (!plan.exists || plan.notOwn) return RemovalOutcome::Removed;
  const Who who = currentWho();
  std::string why;
  RemovalWatch watch;
  watch.kept = plan.kept;
  bool removed = true;
  if (!plan.keep) {
    // dir itself, if it stays, is judged again as the directory to take.
    watch.onLeft = judgeLeftovers(plan.shown, false, who, why);
    removed = plan.parent.removeAll(plan.name, plan.judged, nullptr, &watch) == 0;
  } else {
    // Only what is in it goes; each entry as it was when looked at.
    Fd dirFd;
    std::vector<TopEntry> entries;
    if (plan.parent.openRoot(plan.name, plan.judged, dirFd) != 0 ||
        topEntries(dirFd.get(), entries) != 0) {
      return RemovalOutcome::Failed;
    }
    const std::string top = plan.shown.back() == '/' ? plan.shown : plan.shown + "/";
    for (const TopEntry& entry : entries) {
      const std::string& name = entry.name;
      if (watch.met != SIZE_MAX) break;
      struct stat st;
      if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        removed = removed && errno == ENOENT;
        continue;
      }
      watch.onLeft = judgeLeftovers(top + name, true, who, why);
      if (removeTreeAt(dirFd.get(), name, fileIdOf(st), nullptr, &watch) != 0) removed = false;
    }
  }
  if (watch.met != SIZE_MAX) {
    reason = refusalText(kRemove, plan.shown, "it holds " + plan.keptShown[watch.met]);
    return RemovalOutcome::MetKept;
  }
  if (removed) return RemovalOutcome::Removed;
  if (why.empty()) return RemovalOutcome::Failed;
  reason = refusalText(kInstallInto, plan.shown, why);
  return RemovalOutcome::LeftToOthers;
}

MadeInstallDir makeInstallDir(const InstallDirPlan& plan, const std::string& keyFile) {
  MadeInstallDir made;
  if (plan.notOwn) return made;
  const std::string& dir = plan.shown;
  const Who who = currentWho();
  // Made again where the one removed stood, from the folder judged then: a
  // link of the user's that led there leads to it again. The walk below
  // never makes a directory that only a link names.
  if (plan.exists && !plan.keep) {
    const int err = plan.parent.mkdir(plan.name, 0777);
    if (err != 0 && err != EEXIST) return made;
  }
  std::string why;
  ResolveOptions options;
  options.makeMissing = true;
  Resolved end;
  const int err = resolvePath(dir, options, judgeEachStep(who, why), end);
  if (err == kWalkStopped || err == EAGAIN) {
    made.outcome = MakeOutcome::Refused;
    made.reason = refusalText(kInstallInto, dir,
                              err == EAGAIN ? "its path no longer leads to the directory made" : why);
    return made;
  }
  if (err != 0) return made;
  struct stat st;
  const int opened = end.atStart ? end.dir.openReadable(made.dir)
                                 : end.parent.openRoot(end.name, fileIdOf(end.dirStat), made.dir);
  if (opened != 0 || ::fstat(made.dir.get(), &st) != 0 ||
      fileIdOf(st) != fileIdOf(end.dirStat) || !S_ISDIR(st.st_mode) ||
      !mayTakeDirectory(permsOf(st, aclLetsOthersWrite(made.dir.get())), who)) {
    made.dir.reset();
    return made;
  }
  // ".." in dir may lead elsewhere now that its missing parts exist.
  GuardFacts facts;
  made.reason = guardOn(fileIdOf(st), kInstallInto, dir, keyFile, facts);
  if (!made.reason.empty()) {
    made.outcome = MakeOutcome::Refused;
    made.dir.reset();
    return made;
  }
  // Paths are dir + name: without its trailing "/", dir's last component
  // is only the start of a name in the folder that holds it, which must
  // still be the one judged.
  const bool slash = endsWithSlash(dir);
  int placed = slash ? duplicate(made.dir.get(), made.place)
                     : end.writtenParent.openReadable(made.place);
  if (placed == 0 && !slash &&
      (::fstat(made.place.get(), &st) != 0 ||
       fileIdOf(st) != fileIdOf(end.writtenParentStat) ||
       !mayTakeDirectory(permsOf(st, aclLetsOthersWrite(made.place.get())), who))) {
    placed = EACCES;
  }
  if (placed != 0) {
    made.dir.reset();
    return made;
  }
  if (!slash) made.namePrefix = end.writtenName;
  made.outcome = MakeOutcome::Made;
  return made;
}
