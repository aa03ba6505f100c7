#include "common/running_node.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/platform.h"
#include "common/sys_file.h"

pid_t runningProcessOf(int dirFd, const std::string& name, bool followLink) {
  if (holdsNul(name)) return 0;
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return 0;
  }
  pid_t pid = 0;
  return findRunningExecutable(st.st_dev, st.st_ino, pid) ? pid : 0;
}
