#include <fcntl.h>
#include <libproc.h>
#include <sys/acl.h>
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

// <membership.h> is not in every SDK the build uses; libSystem has it.
extern "C" int mbr_uuid_to_id(const unsigned char* uuid, id_t* id, int* idType);
constexpr int kIdTypeUid = 0;  // ID_TYPE_UID

bool aclLetsOthersWrite(int fd) {
  acl_t acl = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
  if (!acl) return false;
  const uid_t self = ::geteuid();
  bool lets = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; !lets && ::acl_get_entry(acl, which, &entry) == 0;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_EXTENDED_ALLOW ||
        ::acl_get_permset(entry, &perms) != 0) {
      continue;
    }
    if (::acl_get_perm_np(perms, ACL_ADD_FILE) != 1 &&
        ::acl_get_perm_np(perms, ACL_ADD_SUBDIRECTORY) != 1 &&
        ::acl_get_perm_np(perms, ACL_DELETE_CHILD) != 1) {
      continue;
    }
    // One that names the runner alone is no other user's way in.
    id_t id = 0;
    int type = -1;
    void* qualifier = ::acl_get_qualifier(entry);
    const bool runner = qualifier &&
                        ::mbr_uuid_to_id(static_cast<const unsigned char*>(qualifier), &id,
                                         &type) == 0 &&
                        type == kIdTypeUid && id == self;
    if (qualifier) ::acl_free(qualifier);
    lets = !runner;
  }
  ::acl_free(acl);
  return lets;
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
