#include "install/rooted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/path_components.h"
#include "common/platform.h"

namespace {

// Directories are opened only to look names up in them.
const int kDirectoryOpen = lookupOpenFlags();

constexpr int kCreateNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;

// A directory this handle makes is never one that others may write into:
// it would be refused on the way in.
constexpr mode_t kNeverMadeWritable = S_IWGRP | S_IWOTH;

// Enough for the folders an archive fills one after another; each costs a
// descriptor, and macOS allows a process 256 by default.
constexpr size_t kCacheSize = 32;
// Longer paths are walked each time, so that names crafted to be long
// cannot make the cache hold much memory.
constexpr size_t kMaxCachedPath = 1024;

const std::string kParent = "..";

bool holdsBack(std::string_view path) {
  return !forEachComponent(path, [](std::string_view part, size_t) { return part != ".."; });
}

bool onlyDots(std::string_view path) {
  return forEachComponent(path, [](std::string_view part, size_t) { return part == "."; });
}

int identify(int fd, FileId& id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  id = fileIdOf(st);
  return 0;
}

}  // namespace

NewFile::~NewFile() {
  fd_.reset();
  if (made_) ::unlinkat(parent_.get(), temp_.empty() ? leaf_.c_str() : temp_.c_str(), 0);
}

int NewFile::create(int parent, std::string_view leaf, mode_t mode) {
  // Its own, so that it outlives whatever the caller keeps open.
  const int copy = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  parent_.reset(copy);
  leaf_.assign(leaf);
  // Twice: what stood there may be gone between the open and the look at it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int err = openFileAt(parent_.get(), leaf_, kCreateNew, mode, fd_);
    if (err != EEXIST) {
      made_ = err == 0;
      return err;
    }
    struct stat st;
    if (::fstatat(parent_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    return createTemporary(mode);
  }
  return EEXIST;
}

int NewFile::createTemporary(mode_t mode) {
  static unsigned serial = 0;
  static const std::string prefix = ".new-" + std::to_string(::getpid()) + "-";
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    temp_ = prefix + std::to_string(++serial);
    if (temp_ == leaf_) continue;
    err = openFileAt(parent_.get(), temp_, kCreateNew, mode, fd_);
  }
  made_ = err == 0;
  if (!made_) temp_.clear();
  return err;
}

int NewFile::close() {
  // Never retried: the descriptor is gone whatever close answered.
  if (fd_.valid() && ::close(fd_.release()) != 0) closeError_ = errno;
  return closeError_;
}

int NewFile::keep() {
  if (int err = close()) return err;
  const int at = parent_.get();
  if (!temp_.empty() && ::renameat(at, temp_.c_str(), at, leaf_.c_str()) != 0) {
    return errno;
  }
  made_ = false;
  return 0;
}

RootedDir::RootedDir(Fd dir, std::string namePrefix, std::string shownDir)
    : root_(std::move(dir)),
      rootError_(root_.valid() ? 0 : EBADF),
      prefix_(std::move(namePrefix)),
      shownDir_(std::move(shownDir)) {}

RootedDir RootedDir::openPath(const std::string& path) {
  Fd fd;
  const int err = openFile(path, kDirectoryOpen, 0, fd);
  RootedDir opened(std::move(fd), "", path);
  if (err != 0) opened.rootError_ = err;
  return opened;
}

std::string RootedDir::shown(std::string_view name) const {
  std::string text = shownDir_;
  text.append(name);
  return text;
}

std::string_view RootedDir::prefixed(std::string_view name) {
  if (prefix_.empty()) return name;
  named_.assign(prefix_).append(name);
  return named_;
}

int RootedDir::makeDirectories(std::string_view name, mode_t mode) {
  Fd last;
  return walk(prefixed(name), true, mode & ~kNeverMadeWritable, last);
}

int RootedDir::openDirectory(std::string_view name, int& fd) {
  return openFolder(prefixed(name), fd, nullptr);
}

int RootedDir::openForReading(std::string_view name, Fd& out) {
  int parent = -1;
  std::string_view leaf;
  if (int err = openParent(name, parent, leaf)) return err;
  part_.assign(leaf);
  return openFileAt(parent, part_, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, out);
}

int RootedDir::createFile(std::string_view name, mode_t mode, NewFile& out,
                          FolderCache* folders) {
  int parent = -1;
  std::string_view leaf;
  if (int err = openParent(name, parent, leaf, folders)) return err;
  return out.create(parent, leaf, mode);
}

PathError RootedDir::writeFile(std::string_view name, std::string_view data, mode_t mode) {
  NewFile file;
  if (int err = createFile(name, mode, file)) return {"open", shown(name), err};
  int err = writeAll(file.fd(), data.data(), data.size());
  if (err == 0) err = file.close();
  if (err != 0) return {"write", shown(name), err};
  // A rename that fails leaves the old file, as an open that fails would.
  if ((err = file.keep()) != 0) return {"open", shown(name), err};
  return {};
}

// The open directory that holds `name` and the name's last component in it.
// A name whose last component is "." or ".." names a directory.
int RootedDir::openParent(std::string_view name, int& parent, std::string_view& leaf,
                          FolderCache* folders) {
  const std::string_view path = prefixed(name);
  size_t start = 0;
  leaf = {};
  forEachComponent(path, [&](std::string_view part, size_t end) {
    leaf = part;
    start = end - part.size();
    return true;
  });
  if (leaf.empty() || leaf == "." || leaf == "..") {
    const int err = openFolder(path, parent, folders);
    return err != 0 ? err : EISDIR;
  }
  return openFolder(path.substr(0, start), parent, folders);
}

int RootedDir::openFolder(std::string_view path, int& fd, FolderCache* folders) {
  if (!root_.valid()) return rootError_;
  if (onlyDots(path)) {
    fd = root_.get();
    return 0;
  }
  const int hit = folders ? folders->find(path) : -1;
  if (hit >= 0) {
    fd = hit;
    return 0;
  }
  Fd out;
  if (int err = walk(path, false, 0, out)) return err;
  // A path of ".." back to the root leaves the walk at the root.
  if (!out.valid()) {
    fd = root_.get();
    return 0;
  }
  if (folders) {
    fd = folders->keep(path, out, lastFolder_);
    return 0;
  }
  lastFolder_ = std::move(out);
  fd = lastFolder_.get();
  return 0;
}

int FolderCache::find(std::string_view path) {
  for (Cached& c : entries_) {
    if (c.path == path) {
      c.lastUse = ++uses_;
      return c.fd.get();
    }
  }
  return -1;
}

int FolderCache::keep(std::string_view path, Fd& fd, Fd& uncached) {
  if (path.size() > kMaxCachedPath) {
    uncached = std::move(fd);
    return uncached.get();
  }
  size_t slot = entries_.size();
  if (slot == kCacheSize) {
    slot = 0;
    for (size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].lastUse < entries_[slot].lastUse) slot = i;
    }
  } else {
    entries_.emplace_back();
  }
  Cached& c = entries_[slot];
  c.path.assign(path);
  c.fd = std::move(fd);
  c.lastUse = ++uses_;
  return c.fd.get();
}

int RootedDir::walk(std::string_view path, bool create, mode_t mode, Fd& out) {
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
    Fd next;
    FileId id;
    err = stepInto(current.valid() ? current : root_, part, create, mode, next, id);
    if (err != 0) return false;
    if (back) levels_.push_back(Level{end - part.size(), part.size(), id});
    current = std::move(next);
    return true;
  });
  if (err == 0) out = std::move(current);
  return err;
}

int RootedDir::stepInto(const Fd& from, std::string_view part, bool create, mode_t mode, Fd& out,
                        FileId& id) {
  part_.assign(part);
  if (holdsNul(part_)) return EINVAL;
  int err = descend(from, part_, out, id);
  if (!create) return err;
  if (err == ENOENT) {
    err = ensureDirectoryAt(from.get(), part_, mode, false);
    if (err == 0) err = descend(from, part_, out, id);
  }
  // A link in the way of a directory to make reads as "not a directory".
  return err == ELOOP ? ENOTDIR : err;
}

// One step down, never through a link, never into a directory that every
// user may write: there another user could swap what the next step finds.
int RootedDir::descend(const Fd& from, const std::string& part, Fd& out, FileId& id) {
  const int err = openFileAt(from.get(), part, kDirectoryOpen | O_NOFOLLOW, 0, out);
  if (err == ENOTDIR) {
    // With O_DIRECTORY a link reads as "not a directory"; say what it is.
    struct stat st;
    if (::fstatat(from.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return ELOOP;
    }
    return ENOTDIR;
  }
  if (err != 0) return err;
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return errno;
  if (writableByEveryUser(st) || aclLetsOthersWrite(out.get())) {
    out.reset();
    return EACCES;
  }
  id = fileIdOf(st);
  return 0;
}

int RootedDir::stepBack(std::string_view path, Fd& current) {
  // At the root ".." stays there: nothing above it is ever reached.
  if (levels_.empty()) return 0;
  levels_.pop_back();
  if (levels_.empty()) {
    current.reset();
    return 0;
  }
  const FileId parent = levels_.back().id;
  Fd up;
  FileId upId;
  if (openFileAt(current.get(), kParent, kDirectoryOpen | O_NOFOLLOW, 0, up) == 0 &&
      identify(up.get(), upId) == 0 && upId == parent) {
    current = std::move(up);
    return 0;
  }
  // The directory was moved meanwhile: take the names again from the root.
  Fd at;
  for (Level& level : levels_) {
    Fd next;
    part_.assign(path.substr(level.start, level.length));
    if (int err = descend(at.valid() ? at : root_, part_, next, level.id)) return err;
    at = std::move(next);
  }
  current = std::move(at);
  return 0;
}
