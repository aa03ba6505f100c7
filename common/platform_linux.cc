#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "common/close_inherited.h"
#include "common/platform.h"
#include "common/proc_fs_scan.h"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
// glibc has the close-from spawn action since 2.34; an older one takes the fallback in
// addCloseTheRest.
#define PILVAX_HAVE_ADDCLOSEFROM 1
#endif

// A path lookup needs no read permission on the directory.
int lookupOpenFlags() { return O_PATH | O_DIRECTORY | O_CLOEXEC; }

int noLinkOnTheWayFlag() {
  return 0;
}

bool isMountRoot(int at, const char* name) {
#if defined(STATX_ATTR_MOUNT_ROOT)
  struct statx stx;
  if (::statx(at, name, AT_SYMLINK_NOFOLLOW, 0, &stx) != 0) return false;
  // A clear attribute bit can also mean "not reported", so the mask must vouch for it first.
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
  (void)at;
  (void)name;
  return false;
#endif
}

bool writableByEveryUser(const struct stat& st) { return (st.st_mode & S_IWOTH) != 0; }

bool aclLetsOthersWrite(int fd) {
  // A lookup-only descriptor has no attributes of its own; the folder it
  // names has.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  unsigned char acl[4 + 8 * 64];
  const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
  if (size < 4) return size < 0 && errno == ERANGE;  // more entries than any real list
  // Little-endian: a version word, then (tag, permissions, id) entries. A
  // named user's or group's write counts unless the mask takes it away.
  auto half = [&](size_t at) { return static_cast<unsigned>(acl[at] | (acl[at + 1] << 8)); };
  constexpr unsigned kUser = 0x02, kGroup = 0x08, kMask = 0x10, kWrite = 0x02;
  bool namedWrites = false;
  bool maskWrites = true;
  for (size_t at = 4; at + 8 <= static_cast<size_t>(size); at += 8) {
    const unsigned tag = half(at);
    const bool writes = (half(at + 2) & kWrite) != 0;
    if (tag == kUser || tag == kGroup) namedWrites = namedWrites || writes;
    if (tag == kMask) maskWrites = writes;
  }
  return namedWrites && maskWrites;
}

short spawnAttrFlags() { return 0; }

int addCloseTheRest(posix_spawn_file_actions_t* actions, int captureFd) {
#if defined(PILVAX_HAVE_ADDCLOSEFROM)
  (void)captureFd;  // duplicated onto 1 and 2 before the close runs
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  return addCloseEachInherited(actions, captureFd);
#endif
}

bool findRunningExecutable(dev_t dev, ino_t ino, pid_t& pid) {
  return findExecutableInProcFs(dev, ino, pid);
}
