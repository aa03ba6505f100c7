#include "restart/restart_sequence.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "common/error_text.h"
#include "common/memory_guard.h"
#include "common/node_launch.h"
#include "common/output.h"
#include "common/process.h"
#include "common/records.h"
#include "common/running_node.h"
#include "common/sys_file.h"

// A second node on the same chainNode would fight the first for its ports
// and data: one that runs from the file the start would run is refused.
static bool nodeAlreadyRunning(const startupParameter& record) {
  std::string program = record.Dir + exeFilename;
  if (program.find('/') == std::string::npos && !findOnPath(program, program)) return false;
  const pid_t pid = runningProcessOf(AT_FDCWD, program, true);
  if (pid == 0) return false;
  printLine({"the node is already running as process", std::to_string(pid)});
  return true;
}

// Printed for a record that cannot start the node, and when memory runs
// out while it is read.
static const char* const kEmptyRecordLine = "Startup parameters cannot be empty";

// Loads and checks the record as every start does. False once the line
// that ends the run is printed.
static bool readyToStart(std::string& stepLine, startupParameter& record) {
  // The node starts as the installer started it.
  raiseCreationMask();
  stepLine = kEmptyRecordLine;
  JsonStruct().Load("./startupParameter", record);
  // A missing or malformed file shows only as empty members.
  if (record.Dir.empty() || record.ChainNode.empty() || record.Address.empty() ||
      record.Bootnodes.empty() || record.Port.empty() || record.Wsport.empty()) {
    printLine({kEmptyRecordLine});
    return false;
  }
  stepLine = pathErrorText("fork/exec", record.Dir + exeFilename, ENOMEM);
  return !nodeAlreadyRunning(record);
}

static void restartSteps(std::string& stepLine) {
  startupParameter record;
  if (!readyToStart(stepLine, record)) return;
  std::string failure;
  if (!startNode(record, failure)) {
    printLine({failure});
    return;
  }
  printLine({"successful startup"});
}

static void foregroundSteps(std::string& stepLine) {
  startupParameter record;
  if (!readyToStart(stepLine, record)) return;
  std::string failure;
  (void)execNode(record, failure);
  printLine({failure});
}

void runRestart() { runGuarded(restartSteps); }

// Back here only when the node never ran.
int runRestartInForeground() {
  runGuarded(foregroundSteps);
  return 1;
}
