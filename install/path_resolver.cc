#include "install/path_resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>

#include "common/path_components.h"

namespace {

constexpr int kMaxLinks = 40;  // as many as a lookup by the system follows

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
  JudgedDir ref;
  struct stat st {};
  std::string name;  // within the level below it in the stack
};

}  // namespace

int resolvePath(const std::string& path, const ResolveOptions& options,
                const std::function<bool(const PathStep&)>& onStep, Resolved& end) {
  end = Resolved();
  if (holdsNul(path)) return EINVAL;
  const bool absolute = !path.empty() && path[0] == '/';
  std::deque<std::string> parts = componentsOf(path);
  size_t writtenLeft = parts.size();  // the parts at the back are the path's own
  std::vector<Level> stack(1);
  if (int err = JudgedDir::openStart(absolute, stack[0].ref)) return err;
  if (int err = stack[0].ref.status(stack[0].st)) return err;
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
      if (int err = stack[0].ref.openChild("..", up.ref)) return err;
      if (int err = up.ref.status(up.st)) return err;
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
    const int lookErr = top.ref.lstatChild(part, st);
    bool exists = lookErr == 0;
    if (!onStep(PathStep{top.st, exists ? &st : nullptr, shown.text(), shown.with(part), top.ref})) {
      return kWalkStopped;
    }
    if (!exists && options.makeMissing) {
      // Never made where a link points: that place is someone else's choice.
      if (lookErr != ENOENT || fromLink) {
        if (fromLink) end.viaDanglingLink = true;
        return lookErr;
      }
      const int madeErr = top.ref.mkdir(part, options.mode);
      if (madeErr != 0 && madeErr != EEXIST) return madeErr;
      if (int err = top.ref.lstatChild(part, st)) return err;
      exists = true;
      // Judged again now that it is there: someone may have come first.
      if (!onStep(PathStep{top.st, &st, shown.text(), shown.with(part), top.ref})) return kWalkStopped;
    }
    // Missing or out of reach: the step that uses the path meets it too.
    if (!exists) {
      countMissing(fromLink);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (++links > kMaxLinks || top.ref.readLinkChild(part, target) != 0 || target.empty()) {
        if (options.makeMissing) return ELOOP;
        countMissing(fromLink);
        continue;
      }
      if (writtenLeft == 0) end.lastLinks.push_back(st);
      std::deque<std::string> more = componentsOf(target);
      parts.insert(parts.begin(), more.begin(), more.end());
      if (target[0] == '/') {
        stack.resize(1);
        if (int err = JudgedDir::openStart(true, stack[0].ref)) return err;
        if (int err = stack[0].ref.status(stack[0].st)) return err;
        stack[0].name.clear();
        shown.restartAtRoot();
      }
      continue;
    }
    Level next;
    const int openErr = S_ISDIR(st.st_mode) ? top.ref.openChild(part, next.ref) : ENOTDIR;
    if (openErr != 0) {
      if (options.makeMissing) return openErr;
      if (parts.empty() && !S_ISDIR(st.st_mode)) end.endsAtNonDirectory = true;
      countMissing(fromLink);
      continue;
    }
    if (int err = next.ref.status(next.st)) return err;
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
