#include "common/close_inherited.h"

#include <fcntl.h>
#include <unistd.h>

bool inheritable(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) == 0;
}

namespace {

int descriptorLimit() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  return static_cast<int>(limit);
}

}  // namespace

int addCloseEachInherited(posix_spawn_file_actions_t* actions, int captureFd) {
  const int limit = descriptorLimit();
  for (int fd = 3; fd < limit; ++fd) {
    if (fd == captureFd || !inheritable(fd)) continue;
    if (int err = posix_spawn_file_actions_addclose(actions, fd)) return err;
  }
  return 0;
}

void markInheritedCloseOnExec() {
  const int limit = descriptorLimit();
  for (int fd = 3; fd < limit; ++fd) {
    if (inheritable(fd)) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}
