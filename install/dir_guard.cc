#include "install/dir_guard.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/error_text.h"
#include "common/path_components.h"
#include "common/sys_file.h"

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  forEachComponent(path, [&](std::string_view part, size_t) {
    parts.push_back(part);
    return true;
  });
  return parts;
}

/// True when inner is outer itself or lies below it, component by component:
/// "/a/bc" is not below "/a/b".
bool isWithin(std::string_view inner, std::string_view outer) {
  std::vector<std::string_view> in = components(inner);
  std::vector<std::string_view> out = components(outer);
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

int realPath(const std::string& path, std::string& out) {
  if (holdsNul(path)) return EINVAL;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return errno;
  out = resolved;
  std::free(resolved);
  return 0;
}

int workingDirectory(std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(&buf[0], buf.size())) {
      buf.resize(buf.find('\0'));
      return realPath(buf, out);
    }
    if (errno != ERANGE) return errno;
    buf.resize(buf.size() * 2);
  }
}

void appendComponent(std::string& path, std::string_view part) {
  if (part.empty() || part == ".") return;
  if (part == "..") {
    size_t slash = path.rfind('/');
    path.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
    return;
  }
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(part);
}

/// The place an absolute path names: its longest leading part that resolves,
/// followed by the rest taken as written. With keepLast the last component is
/// never resolved, which gives the place of a link rather than its target.
std::string resolveLoosely(const std::string& absPath, bool keepLast) {
  std::string head = absPath;
  std::vector<std::string> rest;  // innermost first
  std::string base;
  for (bool first = true;; first = false) {
    if (!(first && keepLast) && realPath(head, base) == 0) break;
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    size_t slash = head.rfind('/');
    if (head == "/" || slash == std::string::npos) {
      base = "/";
      break;
    }
    rest.push_back(head.substr(slash + 1));
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) appendComponent(base, *it);
  return base;
}

std::string refusal(std::string_view dir, std::string_view why) {
  std::string text = "refusing to remove ";
  text.append(dir).append(": ").append(why);
  return text;
}

/// The decision; shownDir and shownKey are the names the reason uses.
bool decide(std::string_view shownDir, const std::string& realDir, const std::string& realCwd,
            const std::vector<std::string>& realKeys, std::string_view shownKey,
            std::string& reason) {
  if (components(realDir).empty()) {
    reason = refusal(shownDir, "it is the root directory");
    return false;
  }
  if (isWithin(realCwd, realDir)) {
    reason = refusal(shownDir, "it holds the working directory");
    return false;
  }
  for (const std::string& key : realKeys) {
    if (!key.empty() && isWithin(key, realDir)) {
      reason = refusal(shownDir, "it holds the key file " + std::string(shownKey));
      return false;
    }
  }
  reason.clear();
  return true;
}

}  // namespace

bool mayRemoveResolved(const std::string& realDir, const std::string& realCwd,
                       const std::string& realKeyFile, std::string& reason) {
  return decide(realDir, realDir, realCwd, {realKeyFile}, realKeyFile, reason);
}

bool mayRemoveInstallDir(const std::string& installDir, const std::string& keyFile,
                         std::string& reason) {
  std::string realDir;
  if (int err = realPath(installDir, realDir)) {
    reason = refusal(installDir, "cannot resolve its path: " + systemDescription(err));
    return false;
  }
  std::string realCwd;
  if (int err = workingDirectory(realCwd)) {
    reason = refusal(installDir, "cannot resolve the working directory: " + systemDescription(err));
    return false;
  }
  std::vector<std::string> realKeys;
  if (!keyFile.empty()) {
    if (holdsNul(keyFile)) {
      reason = refusal(installDir, "cannot resolve the key file: " + systemDescription(EINVAL));
      return false;
    }
    std::string absKey = keyFile[0] == '/' ? keyFile : realCwd + "/" + keyFile;
    // Both where the key's name lies and, through links, where its bytes lie.
    realKeys.push_back(resolveLoosely(absKey, true));
    realKeys.push_back(resolveLoosely(absKey, false));
  }
  return decide(installDir, realDir, realCwd, realKeys, keyFile, reason);
}
