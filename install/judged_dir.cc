#include "install/judged_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform.h"

namespace {

constexpr size_t kMaxDepth = 4096;  // ancestors climbed before giving up

// An open of a path from a folder held above the one judged: refusing a
// link anywhere on the way where the system can, else at its end; the
// components before it were each looked at again just before.
int noLinkFlags(bool severalComponents) {
  if (severalComponents && noLinkOnTheWayFlag() != 0) return noLinkOnTheWayFlag();
  return O_NOFOLLOW;
}

bool oneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Opens path under at, keeping it only when it is the object `want`.
int openIfStill(int at, const std::string& path, int flags, const FileId& want, Fd& out) {
  if (int err = openFileAt(at, path, flags, 0, out)) return err;
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return errno;
  if (fileIdOf(st) != want) {
    out.reset();
    return EAGAIN;
  }
  return 0;
}

}  // namespace

int JudgedDir::openStart(bool absolute, JudgedDir& out) {
  Fd fd;
  if (int err = openFileAt(AT_FDCWD, absolute ? "/" : ".", lookupOpenFlags(), 0, fd)) return err;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  out.anchor_ = std::make_shared<const Fd>(std::move(fd));
  out.steps_.clear();
  out.id_ = fileIdOf(st);
  return 0;
}

int JudgedDir::reach(const std::string& name, std::string& path) const {
  if (!anchor_) return EBADF;
  path.clear();
  for (const Step& step : steps_) {
    if (!path.empty()) path.push_back('/');
    path.append(step.name);
    struct stat st;
    if (::fstatat(anchor_->get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || fileIdOf(st) != step.id) return EAGAIN;
  }
  if (!name.empty()) {
    if (!path.empty()) path.push_back('/');
    path.append(name);
  }
  if (path.empty()) path = ".";
  return 0;
}

int JudgedDir::status(struct stat& st) const {
  if (!anchor_) return EBADF;
  if (steps_.empty()) return ::fstat(anchor_->get(), &st) == 0 ? 0 : errno;
  return lstatChild("", st);
}

int JudgedDir::lstatChild(const std::string& name, struct stat& st) const {
  std::string path;
  if (int err = reach(name, path)) return err;
  return ::fstatat(anchor_->get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int JudgedDir::readLinkChild(const std::string& name, std::string& target) const {
  std::string path;
  if (int err = reach(name, path)) return err;
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(anchor_->get(), path.c_str(), &buf[0], buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      target.assign(buf, 0, static_cast<size_t>(n));
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int JudgedDir::openChild(const std::string& name, JudgedDir& out) const {
  std::string path;
  if (int err = reach(name, path)) return err;
  Fd fd;
  const int flags = (lookupOpenFlags() & ~O_NOFOLLOW) | noLinkFlags(!steps_.empty());
  const int err = openFileAt(anchor_->get(), path, flags, 0, fd);
  struct stat st;
  if (err == EACCES) {
    // Searchable but not readable, where a lookup open needs reading: held
    // through the folder above, as it is now.
    if (::fstatat(anchor_->get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    out.anchor_ = anchor_;
    out.steps_ = steps_;
    out.steps_.push_back(Step{name, fileIdOf(st)});
    out.id_ = fileIdOf(st);
    return 0;
  }
  if (err != 0) return err;
  if (::fstat(fd.get(), &st) != 0) return errno;
  out.anchor_ = std::make_shared<const Fd>(std::move(fd));
  out.steps_.clear();
  out.id_ = fileIdOf(st);
  return 0;
}

int JudgedDir::mkdir(const std::string& name, mode_t mode) const {
  std::string path;
  if (int err = reach(name, path)) return err;
  return ::mkdirat(anchor_->get(), path.c_str(), mode) == 0 ? 0 : errno;
}

int JudgedDir::removeAll(const std::string& name, const FileId& judged, const RemovalHooks* hooks,
                         RemovalWatch* watch) const {
  if (!oneComponent(name)) return EINVAL;
  std::string path;
  if (int err = reach(name, path)) return err;
  return removeTreeBelow(anchor_->get(), path, judged, hooks, watch);
}

int JudgedDir::openRoot(const std::string& name, const FileId& judged, Fd& out) const {
  if (!oneComponent(name)) return EINVAL;
  std::string path;
  if (int err = reach(name, path)) return err;
  return openIfStill(anchor_->get(), path, O_RDONLY | O_DIRECTORY | noLinkFlags(!steps_.empty()),
                     judged, out);
}

int JudgedDir::openReadable(Fd& out) const {
  std::string path;
  if (int err = reach("", path)) return err;
  return openIfStill(anchor_->get(), path, O_RDONLY | O_DIRECTORY, id_, out);
}

bool JudgedDir::aclLetsOthersWrite() const {
  if (!anchor_) return false;
  if (steps_.empty()) return ::aclLetsOthersWrite(anchor_->get());
  std::string path;
  Fd fd;
  return reach("", path) == 0 &&
         openIfStill(anchor_->get(), path, lookupOpenFlags() | noLinkFlags(true), id_, fd) == 0 &&
         ::aclLetsOthersWrite(fd.get());
}

int JudgedDir::ancestorChain(std::vector<FileId>& chain) const {
  if (!anchor_) return EBADF;
  chain.push_back(id_);
  JudgedDir cur = *this;
  for (size_t depth = 0; depth < kMaxDepth; ++depth) {
    JudgedDir up;
    if (int err = cur.openChild("..", up)) return err;
    if (up.id_ == chain.back()) return 0;  // the root is its own parent
    chain.push_back(up.id_);
    cur = std::move(up);
  }
  return ELOOP;
}
