#include "install/tree_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

/// Opens the directory name under at without following a link in its last
/// component. Returns 0 or the error number.
int openDirectoryAt(int at, const char* name, DirStream& out, struct stat& st) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  out.reset(d);
  return 0;
}

struct Level {
  std::string name;  // within the level above; unused at the top
  dev_t dev = 0;
  ino_t ino = 0;
  DirStream stream;  // null while closed
  bool removedThisPass = false;
  int passes = 1;
  std::unordered_set<std::string> failed;  // not tried again
};

class TreeRemoval {
 public:
  TreeRemoval(std::string top, const std::function<void(int)>& atPassEnd)
      : top_(std::move(top)), atPassEnd_(atPassEnd) {}

  int run() {
    Level root;
    struct stat st;
    if (int err = openDirectoryAt(AT_FDCWD, top_.c_str(), root.stream, st)) {
      // Unreadable, but if it is empty it can still go.
      if (::rmdir(top_.c_str()) == 0) return 0;
      return err;
    }
    root.dev = st.st_dev;
    root.ino = st.st_ino;
    device_ = st.st_dev;
    levels_.push_back(std::move(root));
    lowestOpen_ = 0;

    while (!levels_.empty()) {
      Level& cur = levels_.back();
      errno = 0;
      dirent* entry = ::readdir(cur.stream.get());
      if (!entry) {
        if (errno != 0) {
          note(errno);
        } else if (cur.removedThisPass) {
          if (atPassEnd_) atPassEnd_(::dirfd(cur.stream.get()));
          if (cur.passes < kMaxPasses) {
            cur.removedThisPass = false;
            ++cur.passes;
            ::rewinddir(cur.stream.get());
            continue;
          }
        }
        if (!finishLevel()) return first_;
        continue;
      }
      std::string name = entry->d_name;
      if (name == "." || name == ".." || cur.failed.count(name)) continue;
      visit(cur, name);
    }
    return first_;
  }

 private:
  void note(int err) {
    if (first_ == 0) first_ = err;
  }

  void noteFailure(Level& level, const std::string& name, int err) {
    if (err == ENOENT) return;  // gone already, which is what was wanted
    note(err);
    level.failed.insert(name);
  }

  void visit(Level& cur, const std::string& name) {
    int at = ::dirfd(cur.stream.get());
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      noteFailure(cur, name, errno);
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(at, name.c_str(), 0) == 0) {
        cur.removedThisPass = true;
      } else {
        noteFailure(cur, name, errno);
      }
      return;
    }
    // Another file system mounted below (or a folder bound here from
    // elsewhere) is not part of the tree: it stays, and so does its parent.
    if (st.st_dev != device_ || isMountRoot(at, name.c_str())) {
      noteFailure(cur, name, EXDEV);
      return;
    }
    Level child;
    child.name = name;
    if (int err = openDirectoryAt(at, name.c_str(), child.stream, st)) {
      if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0) {
        cur.removedThisPass = true;
      } else {
        noteFailure(cur, name, err);
      }
      return;
    }
    child.dev = st.st_dev;
    child.ino = st.st_ino;
    levels_.push_back(std::move(child));  // cur is not used past this point
    if (levels_.size() - lowestOpen_ > kMaxOpenLevels) {
      levels_[lowestOpen_].stream.reset();
      ++lowestOpen_;
    }
  }

  /// Removes the deepest level's directory, reopening its parent first when
  /// that was closed. False when the parent cannot be reached again.
  bool finishLevel() {
    if (levels_.size() == 1) {
      levels_.clear();
      if (::rmdir(top_.c_str()) != 0) note(errno);
      return true;
    }
    Level& done = levels_.back();
    Level& parent = levels_[levels_.size() - 2];
    if (!parent.stream) {
      DirStream reopened;
      struct stat st;
      int err = openDirectoryAt(::dirfd(done.stream.get()), "..", reopened, st);
      // The tree was moved while being removed: stop rather than go astray.
      if (err == 0 && (st.st_dev != parent.dev || st.st_ino != parent.ino)) err = ENOENT;
      if (err) {
        note(err);
        return false;
      }
      parent.stream = std::move(reopened);
      parent.removedThisPass = false;  // a fresh stream starts a fresh pass
      --lowestOpen_;
    }
    std::string name = std::move(done.name);
    levels_.pop_back();
    if (::unlinkat(::dirfd(parent.stream.get()), name.c_str(), AT_REMOVEDIR) == 0) {
      parent.removedThisPass = true;
    } else {
      noteFailure(parent, name, errno);
    }
    return true;
  }

  std::string top_;
  const std::function<void(int)>& atPassEnd_;
  dev_t device_ = 0;
  std::vector<Level> levels_;
  size_t lowestOpen_ = 0;  // levels from here to the end are open
  int first_ = 0;
};

}  // namespace

int removeTree(const std::string& path) { return removeTreeWatched(path, {}); }

int removeTreeWatched(const std::string& path, const std::function<void(int dirFd)>& atPassEnd) {
  if (holdsNul(path)) return EINVAL;
  // Without its trailing slashes a path naming a link names the link itself.
  std::string top = path;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  struct stat st;
  if (int err = lstatPath(top, st)) return err;
  if (!S_ISDIR(st.st_mode)) return ::unlink(top.c_str()) == 0 ? 0 : errno;
  return TreeRemoval(std::move(top), atPassEnd).run();
}
