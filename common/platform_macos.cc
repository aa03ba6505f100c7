#include <fcntl.h>
#include <libproc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <vector>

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

bool findRunningExecutable(dev_t dev, ino_t ino, pid_t& pid) {
  // Both calls count processes (the buffer's size is in bytes). The list
  // may grow in between: room for some more.
  const int guess = proc_listallpids(nullptr, 0);
  if (guess <= 0) return false;
  std::vector<pid_t> pids(static_cast<size_t>(guess) + 64);
  const int count = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (count <= 0) return false;
  if (static_cast<size_t>(count) < pids.size()) pids.resize(static_cast<size_t>(count));
  const uid_t self = ::geteuid();
  const pid_t own = ::getpid();
  for (pid_t candidate : pids) {
    if (candidate <= 0 || candidate == own) continue;
    struct proc_bsdshortinfo info;
    if (proc_pidinfo(candidate, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info) !=
            static_cast<int>(sizeof info) ||
        info.pbsi_uid != self) {
      continue;
    }
    char path[PROC_PIDPATHINFO_MAXSIZE];
    if (proc_pidpath(candidate, path, sizeof path) <= 0) continue;
    struct stat exe;
    if (::stat(path, &exe) != 0) continue;
    if (exe.st_dev == dev && exe.st_ino == ino) {
      pid = candidate;
      return true;
    }
  }
  return false;
}
