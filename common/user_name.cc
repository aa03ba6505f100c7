#include "common/user_name.h"

#include <pwd.h>

#include <cerrno>
#include <map>
#include <vector>

const std::string& userName(uid_t uid) {
  static std::map<uid_t, std::string> known;
  auto [at, added] = known.try_emplace(uid);
  if (!added) return at->second;
  std::vector<char> buf(4096);
  passwd entry;
  passwd* found = nullptr;
  int err;
  while ((err = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (size_t{1} << 20)) {
    buf.resize(buf.size() * 2);
  }
  at->second = err == 0 && found && found->pw_name && *found->pw_name
                   ? std::string(found->pw_name)
                   : "uid " + std::to_string(uid);
  return at->second;
}

std::string belongsToAnother(const std::string& owner, const std::string& runner,
                             const char* program) {
  return "belongs to " + owner + ", not to " + runner + ", who runs the " + program;
}
