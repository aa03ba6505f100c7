#include "tests/support/node_gate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/node_record.h"
#include "tests/support/watchdog.h"

NodeGate::NodeGate() : path_(dir_ / "gate") {
  if (::mkfifo(path_.c_str(), 0666) != 0 || ::chmod(path_.c_str(), 0666) != 0) std::abort();
}

std::string NodeGate::env() const { return std::string(kNodeGateEnv) + "=" + path_; }

bool NodeGate::waitForNode() {
  writer_.reset();
  // The open waits for the node's; should none come, a reader of our own
  // sets it free.
  Fd rescuer;
  Watchdog watchdog(20, [&] { (void)openFile(path_, O_RDONLY | O_NONBLOCK, 0, rescuer); });
  const int err = openFile(path_, O_WRONLY, 0, writer_);
  const bool rescued = watchdog.cancel();
  if (err != 0 || rescued) {
    writer_.reset();
    return false;
  }
  return true;
}
