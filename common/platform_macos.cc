#include <fcntl.h>

#include "common/close_inherited.h"
#include "common/platform.h"

int lookupOpenFlags() {
#if defined(O_SEARCH)
  return O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
  return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
}

int noLinkOnTheWayFlag() {
#if defined(O_NOFOLLOW_ANY)
  return O_NOFOLLOW_ANY;
#else
  return 0;
#endif
}

bool isMountRoot(int, const char*) { return false; }

namespace {
// staff: every local user's primary group.
constexpr gid_t kEveryUserGroup = 20;
}  // namespace

bool writableByEveryUser(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 ||
         ((st.st_mode & S_IWGRP) != 0 && st.st_gid == kEveryUserGroup);
}

// Only what the file actions name survives the start.
short spawnAttrFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

int addCloseTheRest(posix_spawn_file_actions_t* actions, int captureFd) {
  // A standard descriptor that is closed, or that is one of our own
  // close-on-exec files sitting on 1 or 2, is not handed on.
  for (int fd = 1; fd <= 2; ++fd) {
    if (captureFd >= 0 || !inheritable(fd)) continue;
    if (int err = posix_spawn_file_actions_addinherit_np(actions, fd)) return err;
  }
  return 0;
}
