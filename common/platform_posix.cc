// What every supported system has, down to macOS 11: no lookup-only open,
// no one-call walk beneath a directory, no mount-root flag, no close-from.

#include <fcntl.h>

#include <cerrno>

#include "common/close_inherited.h"
#include "common/platform.h"

int lookupOpenFlags() { return O_RDONLY | O_DIRECTORY | O_CLOEXEC; }

int openBeneath(int, const std::string&, int, Fd&) { return ENOSYS; }

bool isMountRoot(int, const char*) { return false; }

short spawnAttrFlags() { return 0; }

int addCloseTheRest(posix_spawn_file_actions_t* actions, int captureFd) {
  return addCloseEachInherited(actions, captureFd);
}
