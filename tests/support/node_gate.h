#pragma once

#include <string>

#include "common/sys_file.h"
#include "tests/support/temp_dir.h"

/// Holds the stand-in node running: a FIFO it reads to end of file once its
/// record is written (STAND_IN_NODE_GATE), so it runs until released, with
/// no sleep on either side. Any user may open it.
class NodeGate {
 public:
  NodeGate();

  /// The variable that sends a node to this gate.
  std::string env() const;
  /// Waits until a node has written its record and waits at the gate, 20
  /// seconds at most; false when none came.
  bool waitForNode();
  /// Lets the node waiting at the gate run to its end.
  void release() { writer_.reset(); }

 private:
  TempDir dir_;
  std::string path_;
  Fd writer_;
};
