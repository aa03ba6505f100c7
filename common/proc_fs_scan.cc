/*
 * Walks the numeric folders of /proc and compares the file behind a process's exe link with the
 * device and inode asked for, stopping at the first match; pid is written only then.
 */
#include "common/proc_fs_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/sys_file.h"

namespace {

// A process's folder: the name is a process id, nothing else.
bool isProcessId(const char* name, pid_t& pid) {
  long value = 0;
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    // Tested before the multiplication, so the largest value is 100000000 * 10 + 9 = 1000000009,
    // which fits a 32-bit pid_t.
    if (*p < '0' || *p > '9' || value > 100000000) return false;
    value = value * 10 + (*p - '0');
  }
  pid = static_cast<pid_t>(value);
  return value > 0;
}

}  // namespace

bool findExecutableInProcFs(dev_t dev, ino_t ino, pid_t& pid) {
  Fd proc;
  if (openFile("/proc", O_RDONLY | O_DIRECTORY, 0, proc) != 0) return false;
  DirStream stream(::fdopendir(proc.get()));
  if (!stream) return false;
  // The stream owns the descriptor now; procFd stays usable only while stream lives.
  const int procFd = proc.release();
  const uid_t self = ::geteuid();
  const pid_t own = ::getpid();
  while (const dirent* entry = ::readdir(stream.get())) {
    pid_t candidate = 0;
    if (!isProcessId(entry->d_name, candidate) || candidate == own) continue;
    struct stat folder;
    // The folder belongs to the process's effective user.
    if (::fstatat(procFd, entry->d_name, &folder, AT_SYMLINK_NOFOLLOW) != 0 ||
        folder.st_uid != self) {
      continue;
    }
    struct stat exe;
    const std::string link = std::string(entry->d_name) + "/exe";
    // Flags of 0 follow the link, giving the executable's own identity, even after its path was
    // renamed or deleted.
    if (::fstatat(procFd, link.c_str(), &exe, 0) != 0) continue;
    if (exe.st_dev == dev && exe.st_ino == ino) {
      pid = candidate;
      return true;
    }
  }
  return false;
}
