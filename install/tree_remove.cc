#include "install/tree_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/platform.h"
#include "common/sys_file.h"

namespace {

// Open directory streams are capped so that a very deep tree cannot run the
// process out of descriptors; closed levels are reopened through "..".
constexpr size_t kMaxOpenLevels = 32;

// Removing entries may reorder a directory, so a pass that removed anything
// is followed by another one; a few, so that a process that keeps adding
// files cannot hold the removal up for ever.
constexpr int kMaxPasses = 4;

// A pass handles at most what the directory held when it began, counted up
// to this, and never more than the first pass found; with the passes, that
// bounds the work in one directory.
constexpr size_t kMaxCounted = size_t{1} << 20;

// And this bounds the whole removal, whatever is added below while it runs:
// far beyond any real installation.
constexpr size_t kMaxEntries = size_t{1} << 24;

bool isDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

/// Opens the directory name under at without following a link in its last
/// component. Returns 0 or the error number.
int openDirectoryAt(int at, const char* name, DirStream& out, struct stat& st) {
  Fd fd;
  if (int err = openFileAt(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, fd)) return err;
  if (::fstat(fd.get(), &st) != 0) return errno;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return errno;
  fd.release();
  out.reset(d);
  return 0;
}

struct Level {
  std::string name;  // within the level above
  FileId id;
  struct stat st {};  // as first looked at
  DirStream stream;   // null while closed
  size_t budget = 0;  // entries this pass may still handle
  size_t firstCount = 0;  // what the first pass found
  bool counted = false;   // firstCount is set
  bool removedThisPass = false;
  int passes = 0;
  std::unordered_set<std::string> failed;  // not tried again
};

class TreeRemoval {
 public:
  TreeRemoval(int parentFd, std::string name, const FileId& expected, const RemovalHooks& hooks,
              RemovalWatch& watch)
      : parentFd_(parentFd),
        topName_(std::move(name)),
        expected_(expected),
        hooks_(hooks),
        watch_(watch) {}

  int run() {
    if (meetsKept(expected_)) return EBUSY;
    Level top;
    top.name = topName_;
    struct stat st;
    if (int err = openDirectoryAt(parentFd_, topName_.c_str(), top.stream, st)) {
      return notADirectory(err);
    }
    if (!(fileIdOf(st) == expected_)) return ESTALE;
    top.id = expected_;
    top.st = st;
    levels_.push_back(std::move(top));
    lowestOpen_ = 0;
    startPass(levels_.back());

    while (!levels_.empty()) {
      Level& cur = levels_.back();
      dirent* entry = nullptr;
      if (cur.budget > 0) {
        errno = 0;
        entry = ::readdir(cur.stream.get());
        if (!entry && errno != 0) note(errno);
      }
      if (!entry) {
        if (cur.removedThisPass && cur.passes < kMaxPasses) {
          startPass(cur);
          continue;
        }
        if (!finishLevel()) return first_;
        continue;
      }
      if (isDot(entry->d_name)) continue;
      --cur.budget;
      if (++handled_ > kMaxEntries) {
        note(ENOTEMPTY);
        leaveLevels();
        return first_;
      }
      std::string name = entry->d_name;
      if (cur.failed.count(name)) continue;
      if (hooks_.atEntry) hooks_.atEntry(::dirfd(cur.stream.get()));
      visit(cur, name);  // may add a level: cur is not used past this point
      if (watch_.met != SIZE_MAX) return EBUSY;
    }
    return first_;
  }

 private:
  // The top could not be opened as a directory: what the checks judged may
  // still be a file or a link, or an unreadable directory that is empty.
  int notADirectory(int openErr) {
    struct stat st;
    if (::fstatat(parentFd_, topName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!(fileIdOf(st) == expected_)) return ESTALE;
    const bool dir = S_ISDIR(st.st_mode);
    if (::unlinkat(parentFd_, topName_.c_str(), dir ? AT_REMOVEDIR : 0) == 0) return 0;
    const int err = dir ? openErr : errno;
    left("", st);
    return err;
  }

  bool meetsKept(const FileId& id) {
    for (size_t i = 0; i < watch_.kept.size(); ++i) {
      if (watch_.kept[i] == id) {
        watch_.met = i;
        return true;
      }
    }
    return false;
  }

  void note(int err) {
    if (first_ == 0) first_ = err;
  }

  // The path below the top of `name` in the level `depth` (0: the top; past
  // the end: name is the top's own).
  std::string pathBelow(size_t depth, const std::string& name) const {
    std::string path;
    for (size_t i = 1; i <= depth && i < levels_.size(); ++i) {
      path.append(levels_[i].name).append("/");
    }
    return path.append(name);
  }

  void left(const std::string& path, const struct stat& st) const {
    if (watch_.onLeft) watch_.onLeft(path, st);
  }

  // Every level still open stays, unfinished.
  void leaveLevels() const {
    for (size_t i = levels_.size(); i-- > 0;) {
      left(i == 0 ? "" : pathBelow(i - 1, levels_[i].name), levels_[i].st);
    }
  }

  void noteFailure(Level& level, const std::string& name, int err, const struct stat& st) {
    if (err == ENOENT) return;  // gone already, which is what was wanted
    note(err);
    level.failed.insert(name);
    left(pathBelow(static_cast<size_t>(&level - levels_.data()), name), st);
  }

  // A pass reads the directory from its start and handles at most what it
  // holds now; what comes in meanwhile waits for the next pass, if any.
  // No later pass takes more than the first found, so writers that keep
  // adding cannot make each pass longer than the one before.
  void startPass(Level& level) {
    ++level.passes;
    level.removedThisPass = false;
    level.budget = 0;
    const size_t most = level.counted ? level.firstCount : kMaxCounted;
    ::rewinddir(level.stream.get());
    while (level.budget < most) {
      const dirent* entry = ::readdir(level.stream.get());
      if (!entry) break;
      if (!isDot(entry->d_name)) ++level.budget;
    }
    ::rewinddir(level.stream.get());
    if (!level.counted) {
      level.firstCount = level.budget;
      level.counted = true;
    }
  }

  dev_t deviceOf(int at, const char* name, dev_t reported) const {
    return hooks_.deviceOf ? hooks_.deviceOf(at, name, reported) : reported;
  }

  void visit(Level& cur, const std::string& name) {
    const int at = ::dirfd(cur.stream.get());
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        note(errno);
        cur.failed.insert(name);
      }
      return;
    }
    // Reached through another path (a bind mount, a hard link), yet one of
    // the files the run needs, or a folder that holds one.
    if (meetsKept(fileIdOf(st))) return;
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(at, name.c_str(), 0) == 0) {
        cur.removedThisPass = true;
      } else {
        noteFailure(cur, name, errno, st);
      }
      return;
    }
    // Another file system mounted below (or a folder bound here from
    // elsewhere) is not part of the tree: it stays, and so does its parent.
    // The device is the only sign of a mount that macOS gives.
    if (deviceOf(at, name.c_str(), st.st_dev) != expected_.dev || isMountRoot(at, name.c_str())) {
      noteFailure(cur, name, EXDEV, st);
      return;
    }
    Level child;
    child.name = name;
    child.id = fileIdOf(st);
    child.st = st;
    struct stat opened;
    if (int err = openDirectoryAt(at, name.c_str(), child.stream, opened)) {
      if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0) {
        cur.removedThisPass = true;
      } else {
        noteFailure(cur, name, err, st);
      }
      return;
    }
    // Swapped since it was looked at: judged again on the next pass.
    if (!(fileIdOf(opened) == child.id)) {
      cur.removedThisPass = true;
      return;
    }
    levels_.push_back(std::move(child));
    startPass(levels_.back());
    if (levels_.size() - lowestOpen_ > kMaxOpenLevels) {
      levels_[lowestOpen_].stream.reset();
      ++lowestOpen_;
    }
  }

  /// Removes the deepest level's directory, reopening its parent first when
  /// that was closed. False when the parent cannot be reached again.
  bool finishLevel() {
    if (levels_.size() == 1) {
      const struct stat topSt = levels_[0].st;
      levels_.clear();
      // Still the directory the checks judged, at the name they judged.
      struct stat st;
      int err = 0;
      if (::fstatat(parentFd_, topName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
      } else if (!(fileIdOf(st) == expected_)) {
        err = ESTALE;
      } else if (::unlinkat(parentFd_, topName_.c_str(), AT_REMOVEDIR) != 0) {
        err = errno;
      }
      if (err != 0) {
        note(err);
        left("", topSt);
      }
      return true;
    }
    Level& done = levels_.back();
    Level& parent = levels_[levels_.size() - 2];
    if (!parent.stream) {
      DirStream reopened;
      struct stat st;
      int err = openDirectoryAt(::dirfd(done.stream.get()), "..", reopened, st);
      // The tree was moved while being removed: stop rather than go astray.
      if (err == 0 && !(fileIdOf(st) == parent.id)) err = ENOENT;
      if (err) {
        note(err);
        leaveLevels();
        return false;
      }
      parent.stream = std::move(reopened);
      // A fresh stream starts a fresh pass, which is not counted: the
      // total stays bounded by kMaxEntries.
      --parent.passes;
      startPass(parent);
      --lowestOpen_;
    }
    std::string name = std::move(done.name);
    const struct stat doneSt = done.st;
    levels_.pop_back();
    if (::unlinkat(::dirfd(parent.stream.get()), name.c_str(), AT_REMOVEDIR) == 0) {
      parent.removedThisPass = true;
    } else {
      noteFailure(parent, name, errno, doneSt);
    }
    return true;
  }

  int parentFd_;
  std::string topName_;
  FileId expected_;
  const RemovalHooks& hooks_;
  RemovalWatch& watch_;
  std::vector<Level> levels_;
  size_t lowestOpen_ = 0;  // levels from here to the end are open
  size_t handled_ = 0;
  int first_ = 0;
};

}  // namespace

int removeTreeAt(int parentFd, const std::string& name, const FileId& expected,
                 const RemovalHooks* hooks, RemovalWatch* watch) {
  if (holdsNul(name)) return EINVAL;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return EINVAL;
  }
  return removeTreeBelow(parentFd, name, expected, hooks, watch);
}

int removeTreeBelow(int anchorFd, const std::string& path, const FileId& expected,
                    const RemovalHooks* hooks, RemovalWatch* watch) {
  if (holdsNul(path)) return EINVAL;
  static const RemovalHooks none;
  RemovalWatch unwatched;
  return TreeRemoval(anchorFd, path, expected, hooks ? *hooks : none, watch ? *watch : unwatched)
      .run();
}
