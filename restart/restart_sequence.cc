#include "restart/restart_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/error_text.h"
#include "common/memory_guard.h"
#include "common/node_launch.h"
#include "common/output.h"
#include "common/records.h"
#include "common/running_node.h"
#include "common/sys_file.h"
#include "common/user_name.h"

// The file the start runs; empty when the PATH search finds none.
static std::string programToStart(const startupParameter& record) {
  std::string program;
  return nodeProgram(record, program) ? program : "";
}

// A second node on the same chainNode would fight the first for its ports
// and data: one that runs from the file the start would run is refused.
static bool nodeAlreadyRunning(const std::string& program) {
  const pid_t pid = runningProcessOf(AT_FDCWD, program, true);
  if (pid == 0) return false;
  printLine({"the node is already running as process", std::to_string(pid)});
  return true;
}

// Run with sudo in a user's installation, the node would run as root with
// the account unlocked, from a file that user may replace, beside the
// user's own node if one runs, and leave root's files in chainNode. As the
// installer does, only the user's or root's own is taken; one that cannot
// be looked at is left to the start to report.
static bool nodeOfAnotherUser(const std::string& program) {
  struct stat st;
  if (holdsNul(program) || statPath(program, st) != 0) return false;
  const uid_t self = ::geteuid();
  if (st.st_uid == self || st.st_uid == 0) return false;
  const std::string& owner = userName(st.st_uid);
  printLine({"refusing to start " + program + ": it " +
             belongsToAnother(owner, userName(self), "restarter") + ": run it as " + owner +
             (self == 0 ? ", without sudo" : "")});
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
  const std::string program = programToStart(record);
  return program.empty() || (!nodeOfAnotherUser(program) && !nodeAlreadyRunning(program));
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
