#include "install/path_probe.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/sys_file.h"

PathProbe PathExists(const std::string& path) {
  PathProbe probe;
  struct stat st;
  int err = statPath(path, st);
  if (err == 0) {
    probe.exists = true;
  } else if (err != ENOENT) {
    probe.error = {"stat", path, err};
  }
  return probe;
}
