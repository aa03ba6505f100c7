#include "install/path_resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>

#include "common/path_components.h"
#include "common/platform.h"

namespace {

constexpr int kMaxLinks = 40;       // as many as a lookup by the system follows
constexpr size_t kMaxDepth = 4096;  // ancestors climbed before giving up

int statRef(const DirRef& ref, struct stat& st) {
  const int rc = ref.rel.empty() ? ::fstat(ref.at(), &st)
                                 : ::fstatat(ref.at(), ref.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : errno;
}

int lstatBelow(const DirRef& ref, const std::string& name, struct stat& st) {
  return ::fstatat(ref.at(), ref.child(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int readLinkBelow(const DirRef& ref, const std::string& name, std::string& target) {
  const std::string path = ref.child(name);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(ref.at(), path.c_str(), &buf[0], buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      target.assign(buf, 0, static_cast<size_t>(n));
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int openStart(bool absolute, DirRef& out) {
  Fd fd;
  if (int err = openFileAt(AT_FDCWD, absolute ? "/" : ".", lookupOpenFlags(), 0, fd)) return err;
  out.anchor = std::make_shared<const Fd>(std::move(fd));
  out.rel.clear();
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

struct Level {
  DirRef ref;
  struct stat st {};
  std::string name;  // within the level below it in the stack
};

/// Opens name below ref as a directory for lookups, never through a link in
/// its last component. Returns 0 or the error number.
int openDirBelow(const DirRef& ref, const std::string& name, DirRef& out) {
  const std::string path = ref.child(name);
  int flags = lookupOpenFlags() | O_NOFOLLOW;
  // Below a folder that could not be opened: one call from the last one
  // held, refusing a link anywhere on the way where the system can. In any
  // case each component was looked at on the way, and the caller compares
  // what it got with what it saw.
  if (!ref.rel.empty() && noLinkOnTheWayFlag() != 0) {
    flags = (flags & ~O_NOFOLLOW) | noLinkOnTheWayFlag();
  }
  Fd fd;
  const int err = openFileAt(ref.at(), path, flags, 0, fd);
  if (err == EACCES) {
    // Searchable but not readable, where a lookup open needs reading.
    out.anchor = ref.anchor;
    out.rel = path;
    return 0;
  }
  if (err != 0) return err;
  out.anchor = std::make_shared<const Fd>(std::move(fd));
  out.rel.clear();
  return 0;
}

}  // namespace

int openReadable(const DirRef& ref, Fd& out) {
  return openFileAt(ref.at(), ref.self(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, out);
}

int resolvePath(const std::string& path, const ResolveOptions& options,
                const std::function<bool(const PathStep&)>& onStep, Resolved& end) {
  end = Resolved();
  if (holdsNul(path)) return EINVAL;
  const bool absolute = !path.empty() && path[0] == '/';
  std::deque<std::string> parts = componentsOf(path);
  size_t writtenLeft = parts.size();  // the parts at the back are the path's own
  std::vector<Level> stack(1);
  if (int err = openStart(absolute, stack[0].ref)) return err;
  if (int err = statRef(stack[0].ref, stack[0].st)) return err;
  end.writtenParent = stack[0].ref;
  end.writtenParentStat = stack[0].st;
  ShownPath shown(absolute);
  size_t missing = 0;
  int links = 0;
  auto countMissing = [&](bool fromLink) {
    ++missing;
    end.passedMissing = true;
    if (fromLink) end.viaDanglingLink = true;
  };
  while (!parts.empty()) {
    const bool written = parts.size() <= writtenLeft;
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (written && --writtenLeft == 0) {
      end.writtenParent = stack.back().ref;
      end.writtenParentStat = stack.back().st;
      end.writtenParentMissing = missing > 0;
      end.writtenName = part;
    }
    if (part == ".") continue;
    if (part == "..") {
      if (missing > 0) {
        --missing;
        continue;
      }
      if (stack.size() > 1) {
        // Back where the walk came from, whatever ".." leads to by now.
        stack.pop_back();
        shown.leave();
        continue;
      }
      Level up;
      if (int err = openDirBelow(stack[0].ref, "..", up.ref)) return err;
      if (int err = statRef(up.ref, up.st)) return err;
      if (fileIdOf(up.st) == fileIdOf(stack[0].st)) continue;  // the root is its own parent
      stack[0] = std::move(up);
      shown.leave();
      continue;
    }
    if (missing > 0) {
      ++missing;
      continue;
    }
    if (parts.empty() && !options.followLast) break;
    const Level& top = stack.back();
    const bool fromLink = !written;
    struct stat st;
    const int lookErr = lstatBelow(top.ref, part, st);
    bool exists = lookErr == 0;
    if (!onStep(PathStep{top.st, exists ? &st : nullptr, shown.text(), shown.with(part)})) {
      return kWalkStopped;
    }
    if (!exists && options.makeMissing) {
      // Never made where a link points: that place is someone else's choice.
      if (lookErr != ENOENT || fromLink) {
        if (fromLink) end.viaDanglingLink = true;
        return lookErr;
      }
      if (::mkdirat(top.ref.at(), top.ref.child(part).c_str(), options.mode) != 0 &&
          errno != EEXIST) {
        return errno;
      }
      if (int err = lstatBelow(top.ref, part, st)) return err;
      exists = true;
      // Judged again now that it is there: someone may have come first.
      if (!onStep(PathStep{top.st, &st, shown.text(), shown.with(part)})) return kWalkStopped;
    }
    // Missing or out of reach: the step that uses the path meets it too.
    if (!exists) {
      countMissing(fromLink);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (++links > kMaxLinks || readLinkBelow(top.ref, part, target) != 0 || target.empty()) {
        if (options.makeMissing) return ELOOP;
        countMissing(fromLink);
        continue;
      }
      if (writtenLeft == 0) end.lastLinks.push_back(st);
      std::deque<std::string> more = componentsOf(target);
      parts.insert(parts.begin(), more.begin(), more.end());
      if (target[0] == '/') {
        stack.resize(1);
        if (int err = openStart(true, stack[0].ref)) return err;
        if (int err = statRef(stack[0].ref, stack[0].st)) return err;
        stack[0].name.clear();
        shown.restartAtRoot();
      }
      continue;
    }
    Level next;
    const int openErr = S_ISDIR(st.st_mode) ? openDirBelow(top.ref, part, next.ref) : ENOTDIR;
    if (openErr != 0) {
      if (options.makeMissing) return openErr;
      if (parts.empty() && !S_ISDIR(st.st_mode)) end.endsAtNonDirectory = true;
      countMissing(fromLink);
      continue;
    }
    if (int err = statRef(next.ref, next.st)) return err;
    // Replaced between the two looks: what was judged is not what is there.
    if (fileIdOf(next.st) != fileIdOf(st)) return EAGAIN;
    next.name = part;
    stack.push_back(std::move(next));
    shown.enter(part);
  }
  end.dir = stack.back().ref;
  end.dirStat = stack.back().st;
  end.missing = missing;
  end.atStart = stack.size() == 1;
  if (!end.atStart) {
    end.parent = stack[stack.size() - 2].ref;
    end.name = stack.back().name;
  }
  return 0;
}

int ancestorChain(const DirRef& ref, std::vector<FileId>& chain) {
  struct stat st;
  if (int err = statRef(ref, st)) return err;
  chain.push_back(fileIdOf(st));
  DirRef cur = ref;
  for (size_t depth = 0; depth < kMaxDepth; ++depth) {
    DirRef up;
    if (int err = openDirBelow(cur, "..", up)) return err;
    if (int err = statRef(up, st)) return err;
    if (fileIdOf(st) == chain.back()) return 0;  // the root is its own parent
    chain.push_back(fileIdOf(st));
    cur = std::move(up);
  }
  return ELOOP;
}
