#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "common/close_inherited.h"
#include "common/path_components.h"
#include "common/platform.h"

int lookupOpenFlags() {
#if defined(O_SEARCH)
  return O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
  return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
}

int openBeneath([[maybe_unused]] int root, [[maybe_unused]] const std::string& relPath,
                [[maybe_unused]] int flags, [[maybe_unused]] Fd& out) {
#if defined(O_NOFOLLOW_ANY)
  // Refuses a link anywhere, but would follow ".." out of a directory moved
  // meanwhile, or above root: such names take the component walk, which
  // checks each step.
  const bool back = !forEachComponent(relPath, [](std::string_view part, size_t) {
    return part != "..";
  });
  if (back || relPath.empty() || relPath[0] == '/') return ENOSYS;
  // Together with O_NOFOLLOW the system refuses the flag.
  return openFileAt(root, relPath, (flags & ~O_NOFOLLOW) | O_NOFOLLOW_ANY, 0, out);
#else
  return ENOSYS;
#endif
}

bool isMountRoot(int, const char*) { return false; }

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
