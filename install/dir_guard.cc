#include "install/dir_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>

#include "common/error_text.h"
#include "common/path_components.h"
#include "common/sys_file.h"

namespace {

// Looking a directory up needs no read permission where the system can open
// it for search only.
#if defined(O_PATH)
constexpr int kLookupFlags = O_PATH;
#elif defined(O_SEARCH)
constexpr int kLookupFlags = O_SEARCH;
#else
constexpr int kLookupFlags = O_RDONLY;
#endif

constexpr int kMaxLinks = 40;       // as many as a lookup by the system follows
constexpr size_t kMaxDepth = 4096;  // ancestors climbed before giving up

int openDirectoryAt(int at, const char* name, bool followLink, Fd& out) {
  const int flags = kLookupFlags | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  for (;;) {
    int fd = ::openat(at, name, flags);
    if (fd >= 0) {
      out.reset(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

FileId idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

int idOfDescriptor(int fd, FileId& id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  id = idOf(st);
  return 0;
}

std::deque<std::string> componentsOf(std::string_view path) {
  std::deque<std::string> parts;
  forEachComponent(path, [&](std::string_view part, size_t) {
    parts.emplace_back(part);
    return true;
  });
  return parts;
}

int readLinkAt(int at, const std::string& name, std::string& target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(at, name.c_str(), &buf[0], buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      target.assign(buf, 0, static_cast<size_t>(n));
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

/// The path as walked, for reasons: the directories entered, ".." taking
/// one back, an absolute link target starting again at the root.
class ShownPath {
 public:
  explicit ShownPath(bool absolute) : absolute_(absolute) {}
  void enter(const std::string& name) { names_.push_back(name); }
  void leave() {
    if (!names_.empty() && names_.back() != "..") {
      names_.pop_back();
    } else if (!absolute_) {
      names_.push_back("..");
    }
  }
  void restartAtRoot() {
    names_.clear();
    absolute_ = true;
  }
  std::string text() const {
    std::string out = absolute_ ? "/" : "";
    for (const std::string& name : names_) {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out += name;
    }
    return out.empty() ? "." : out;
  }
  std::string with(const std::string& name) const {
    std::string out = text();
    if (out.back() != '/') out.push_back('/');
    return out + name;
  }

 private:
  bool absolute_;
  std::vector<std::string> names_;
};

/// One component about to be entered or made: the directory that holds it
/// and its own status, a link not followed (null when it does not exist).
struct Step {
  const struct stat& parent;
  const struct stat* entry;
  std::string parentShown;
  std::string entryShown;
};

struct WalkEnd {
  Fd dir;              // the deepest existing directory reached
  size_t missing = 0;  // components below it that do not exist (yet)
};

// Stands for a walk that onStep ended.
constexpr int kStopped = -1;

/// Follows path from the root or the working directory as a lookup by the
/// system would, one component at a time, links included (the last one only
/// with followLast; else the last component is not looked at). From the
/// first component that cannot be entered on, the rest are names still to be
/// made, where ".." takes one back. onStep sees each existing component
/// before it is entered, and the first missing one, and ends the walk by
/// returning false.
/// Returns 0, kStopped, or the error number of a step that could not be made.
template <typename OnStep>
int walkPath(const std::string& path, bool followLast, OnStep&& onStep, WalkEnd& end) {
  if (holdsNul(path)) return EINVAL;
  const bool absolute = !path.empty() && path[0] == '/';
  std::deque<std::string> parts = componentsOf(path);
  Fd cur;
  if (int err = openDirectoryAt(AT_FDCWD, absolute ? "/" : ".", true, cur)) return err;
  ShownPath shown(absolute);
  size_t missing = 0;
  int links = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (missing > 0) {
        --missing;
        continue;
      }
      Fd up;
      if (int err = openDirectoryAt(cur.get(), "..", true, up)) return err;
      cur = std::move(up);
      shown.leave();
      continue;
    }
    if (missing > 0) {
      ++missing;
      continue;
    }
    if (parts.empty() && !followLast) break;
    struct stat parent;
    struct stat st;
    if (::fstat(cur.get(), &parent) != 0) return errno;
    const bool exists = ::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!onStep(Step{parent, exists ? &st : nullptr, shown.text(), shown.with(part)})) {
      return kStopped;
    }
    // Missing or out of reach: the step that uses the path meets it too.
    if (!exists) {
      ++missing;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (++links > kMaxLinks || readLinkAt(cur.get(), part, target) != 0) {
        ++missing;
        continue;
      }
      std::deque<std::string> more = componentsOf(target);
      parts.insert(parts.begin(), more.begin(), more.end());
      if (!target.empty() && target[0] == '/') {
        if (int err = openDirectoryAt(AT_FDCWD, "/", true, cur)) return err;
        shown.restartAtRoot();
      }
      continue;
    }
    Fd next;
    if (!S_ISDIR(st.st_mode) || openDirectoryAt(cur.get(), part.c_str(), false, next) != 0) {
      ++missing;
      continue;
    }
    FileId entered;
    if (int err = idOfDescriptor(next.get(), entered)) return err;
    // Replaced between the two looks: what was checked is not what is there.
    if (!(entered == idOf(st))) return EAGAIN;
    cur = std::move(next);
    shown.enter(part);
  }
  end.dir = std::move(cur);
  end.missing = missing;
  return 0;
}

int walkPath(const std::string& path, bool followLast, WalkEnd& end) {
  return walkPath(
      path, followLast, [](const Step&) { return true; }, end);
}

/// fd's directory and every one above it, innermost first.
int chainFrom(int fd, std::vector<FileId>& chain) {
  FileId id;
  if (int err = idOfDescriptor(fd, id)) return err;
  chain.push_back(id);
  Fd cur;
  int at = fd;
  for (size_t depth = 0; depth < kMaxDepth; ++depth) {
    Fd up;
    if (int err = openDirectoryAt(at, "..", true, up)) return err;
    if (int err = idOfDescriptor(up.get(), id)) return err;
    if (id == chain.back()) return 0;  // the root is its own parent
    chain.push_back(id);
    cur = std::move(up);
    at = cur.get();
  }
  return ELOOP;
}

int chainOfPath(const std::string& path, bool followLast, std::vector<FileId>& chain) {
  WalkEnd end;
  if (int err = walkPath(path, followLast, end)) return err;
  return chainFrom(end.dir.get(), chain);
}

std::string refusal(const std::string& action, const std::string& dir, const std::string& why) {
  return "refusing to " + action + " " + dir + ": " + why;
}

/// The facts besides the directory's own identity; false with the reason.
bool gatherFacts(const std::string& action, const std::string& installDir,
                 const std::string& keyFile, GuardFacts& facts, std::string& reason) {
  struct stat st;
  if (::stat("/", &st) != 0) {
    reason = refusal(action, installDir, "cannot look at the root: " + systemDescription(errno));
    return false;
  }
  facts.root = idOf(st);
  Fd cwd;
  int err = openDirectoryAt(AT_FDCWD, ".", true, cwd);
  if (err == 0) err = chainFrom(cwd.get(), facts.cwdChain);
  if (err != 0) {
    reason = refusal(action, installDir,
                     "cannot resolve the working directory: " + systemDescription(err));
    return false;
  }
  if (keyFile.empty()) return true;
  err = holdsNul(keyFile) ? EINVAL : chainOfPath(keyFile, false, facts.keyNameChain);
  // The key file itself, for a directory path without its "/" that names it.
  if (err == 0 && statPath(keyFile, st) == 0) {
    facts.keyNameChain.insert(facts.keyNameChain.begin(), idOf(st));
  }
  if (err == 0 && lstatPath(keyFile, st) == 0 && S_ISLNK(st.st_mode)) {
    err = chainOfPath(keyFile, true, facts.keyTargetChain);
  }
  if (err != 0) {
    reason = refusal(action, installDir, "cannot resolve the key file: " + systemDescription(err));
    return false;
  }
  return true;
}

bool decide(const std::string& action, const FileId& dir, const std::string& installDir,
            const std::string& keyFile, std::string& reason) {
  GuardFacts facts;
  facts.dir = dir;
  if (!gatherFacts(action, installDir, keyFile, facts, reason)) return false;
  reason = guardRefusal(facts, action, installDir, keyFile);
  return reason.empty();
}

std::string workingDirectoryText() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(&buf[0], buf.size())) return buf.substr(0, buf.find('\0'));
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool mayRemoveInstallDir(const std::string& installDir, const std::string& keyFile,
                         std::string& reason) {
  const std::string action = "remove";
  struct stat st;
  if (int err = statPath(installDir, st)) {
    reason = refusal(action, installDir, "cannot resolve its path: " + systemDescription(err));
    return false;
  }
  return decide(action, idOf(st), installDir, keyFile, reason);
}

bool mayInstallInto(int dirFd, const std::string& installDir, const std::string& keyFile,
                    std::string& reason) {
  const std::string action = "install into";
  FileId id;
  if (int err = idOfDescriptor(dirFd, id)) {
    reason = refusal(action, installDir, "cannot resolve its path: " + systemDescription(err));
    return false;
  }
  return decide(action, id, installDir, keyFile, reason);
}

bool parentsAreSafe(const std::string& installDir, std::string& reason, int madeDirFd) {
  const std::string action = "install into";
  std::string path = installDir;
  if (path.empty() || path[0] != '/') {
    // Relative: the folders above the working directory count as well.
    std::string cwd = workingDirectoryText();
    if (!cwd.empty()) path = cwd + "/" + path;
  }
  const uid_t self = ::geteuid();
  WalkEnd end;
  int err = walkPath(
      path, true,
      [&](const Step& step) {
        const bool everyone = (step.parent.st_mode & S_IWOTH) != 0;
        const bool sticky = (step.parent.st_mode & S_ISVTX) != 0;
        if (everyone && !sticky) {
          reason = refusal(action, installDir,
                           step.parentShown + " is writable by every user and not sticky");
          return false;
        }
        const bool theirs = step.entry && step.entry->st_uid != 0 && step.entry->st_uid != self;
        if ((everyone || sticky) && theirs) {
          reason = refusal(action, installDir,
                           step.entryShown + " belongs to another user inside the shared folder " +
                               step.parentShown);
          return false;
        }
        return true;
      },
      end);
  if (err == kStopped) return false;
  if (err != 0) {
    reason = refusal(action, installDir, "cannot check its path: " + systemDescription(err));
    return false;
  }
  if (madeDirFd >= 0) {
    FileId made;
    FileId reached;
    if (end.missing > 0 || idOfDescriptor(madeDirFd, made) != 0 ||
        idOfDescriptor(end.dir.get(), reached) != 0 || !(made == reached)) {
      reason = refusal(action, installDir, "its path no longer leads to the directory made");
      return false;
    }
  }
  reason.clear();
  return true;
}
