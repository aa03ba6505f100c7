/*
 * Looks up a running node through dirFd and words the refusal; dir serves the message alone.
 */
#include "install/running_node_check.h"

#include "common/node_launch.h"
#include "common/running_node.h"
#include "install/install_dir_policy.h"

std::string runningNodeRefusal(int dirFd, const std::string& dir) {
  const pid_t pid = runningProcessOf(dirFd, exeFilename, false);
  // Zero stands for no such process; any other value refuses.
  if (pid == 0) return "";
  return refusalText("remove", dir,
                     "its node is running as process " + std::to_string(pid) + "; stop it first");
}
