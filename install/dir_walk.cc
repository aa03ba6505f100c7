#include "install/dir_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/path_components.h"
#include "common/platform.h"

namespace {

// Directories are opened only to be walked from.
const int kDirectoryOpen = lookupOpenFlags();

// Enough for the folders an archive fills one after another; each costs a
// descriptor, and macOS allows a process 256 by default.
constexpr size_t kCacheSize = 32;
// Longer paths are walked each time, so that names crafted to be long
// cannot make the cache hold much memory.
constexpr size_t kMaxCachedPath = 1024;

bool holdsBack(std::string_view path) {
  return !forEachComponent(path, [](std::string_view part, size_t) { return part != ".."; });
}

const std::string kParent = "..";

bool sameDirectory(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

int DirWalk::open(const std::string& root) {
  rootError_ = openFile(root, kDirectoryOpen, 0, root_);
  return rootError_;
}

int DirWalk::makeDirectories(std::string_view path, mode_t mode) {
  Fd last;
  return walk(path, true, mode, last);
}

int DirWalk::openDirectory(std::string_view path, int& fd) {
  if (!root_.valid()) return rootError_;
  if (forEachComponent(path, [](std::string_view part, size_t) { return part == "."; })) {
    fd = root_.get();
    return 0;
  }
  const int hit = fromCache(path);
  if (hit >= 0) {
    fd = cache_[static_cast<size_t>(hit)].fd.get();
    return 0;
  }
  Fd out;
  // Relative, always: an absolute path would ignore the root's descriptor.
  part_.assign(path.substr(path.find_first_not_of('/')));
  if (!oneCall_ || openBeneath(root_.get(), part_, kDirectoryOpen, out) != 0) {
    if (int err = walk(path, false, 0, out)) return err;
  }
  // A path of ".." back to the root leaves the walk at the root.
  if (!out.valid()) {
    fd = root_.get();
    return 0;
  }
  if (path.size() > kMaxCachedPath) {
    uncached_ = std::move(out);
    fd = uncached_.get();
    return 0;
  }
  size_t slot = cache_.size();
  if (slot == kCacheSize) {
    slot = 0;
    for (size_t i = 1; i < cache_.size(); ++i) {
      if (cache_[i].lastUse < cache_[slot].lastUse) slot = i;
    }
  } else {
    cache_.emplace_back();
  }
  Cached& c = cache_[slot];
  c.path.assign(path);
  c.fd = std::move(out);
  c.lastUse = ++uses_;
  fd = c.fd.get();
  return 0;
}

int DirWalk::fromCache(std::string_view path) {
  for (size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i].path == path) {
      cache_[i].lastUse = ++uses_;
      return static_cast<int>(i);
    }
  }
  return -1;
}

int DirWalk::walk(std::string_view path, bool create, mode_t mode, Fd& out) {
  if (!root_.valid()) return rootError_;
  // What each directory was is needed only to check a step back.
  const bool back = holdsBack(path);
  levels_.clear();
  Fd current;  // not open: at the root
  int err = 0;
  forEachComponent(path, [&](std::string_view part, size_t end) {
    if (part == ".") return true;
    if (part == "..") {
      err = stepBack(path, current);
      return err == 0;
    }
    // A directory is looked at once the walk goes on below it, which is
    // when a step back could return to it.
    if (back && !levels_.empty() && !levels_.back().known) {
      struct stat st;
      if (::fstat(current.get(), &st) != 0) {
        err = errno;
        return false;
      }
      levels_.back() =
          Level{levels_.back().start, levels_.back().length, st.st_dev, st.st_ino, true};
    }
    Fd next;
    err = stepInto(current.valid() ? current : root_, part, create, mode, next);
    if (err != 0) return false;
    if (back) levels_.push_back(Level{end - part.size(), part.size(), 0, 0, false});
    current = std::move(next);
    return true;
  });
  if (err == 0) out = std::move(current);
  return err;
}

int DirWalk::stepInto(const Fd& from, std::string_view part, bool create, mode_t mode, Fd& out) {
  part_.assign(part);
  if (holdsNul(part_)) return EINVAL;
  int err = descend(from, part_, out);
  if (!create) return err;
  if (err == ENOENT) {
    err = ensureDirectoryAt(from.get(), part_, mode, false);
    if (err == 0) err = descend(from, part_, out);
  }
  // A link in the way of a directory to make reads as "not a directory".
  return err == ELOOP ? ENOTDIR : err;
}

int DirWalk::descend(const Fd& from, const std::string& part, Fd& out) {
  const int err = openFileAt(from.get(), part, kDirectoryOpen | O_NOFOLLOW, 0, out);
  if (err != ENOTDIR) return err;
  // With O_DIRECTORY a link reads as "not a directory"; say what it is.
  struct stat st;
  if (::fstatat(from.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return ENOTDIR;
}

int DirWalk::stepBack(std::string_view path, Fd& current) {
  // At the root ".." stays there: nothing above it is ever reached.
  if (levels_.empty()) return 0;
  levels_.pop_back();
  if (levels_.empty()) {
    current.reset();
    return 0;
  }
  const Level& parent = levels_.back();
  Fd up;
  if (openFileAt(current.get(), kParent, kDirectoryOpen | O_NOFOLLOW, 0, up) == 0 &&
      sameDirectory(up.get(), parent.dev, parent.ino)) {
    current = std::move(up);
    return 0;
  }
  // The directory was moved meanwhile: take the names again from the root.
  Fd at;
  for (Level& level : levels_) {
    Fd next;
    part_.assign(path.substr(level.start, level.length));
    if (int err = descend(at.valid() ? at : root_, part_, next)) return err;
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return errno;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.known = true;
    at = std::move(next);
  }
  current = std::move(at);
  return 0;
}
