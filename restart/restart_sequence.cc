/*
 * Brings a recorded node back up: the record is loaded, refused if a needed member is empty, then
 * launched, with one result line printed on each path. runRestart leaves running these steps, and
 * supplying stepLine, to runGuarded.
 */
#include "restart/restart_sequence.h"

#include <cerrno>
#include <string>

#include "common/error_text.h"
#include "common/memory_guard.h"
#include "common/node_launch.h"
#include "common/output.h"
#include "common/records.h"
#include "common/sys_file.h"

static void restartSteps(std::string& stepLine) {
  // The node starts as the installer started it.
  raiseCreationMask();
  stepLine = "Startup parameters cannot be empty";
  startupParameter record;
  JsonStruct().Load("./startupParameter", record);
  // A missing or malformed file shows only as empty members.
  if (record.Dir.empty() || record.ChainNode.empty() || record.Address.empty() ||
      record.Bootnodes.empty() || record.Port.empty() || record.Wsport.empty()) {
    printLine({"Startup parameters cannot be empty"});
    return;
  }
  // Set before the launch, so stepLine already holds the out-of-memory wording while startNode
  // runs.
  stepLine = pathErrorText("fork/exec", record.Dir + exeFilename, ENOMEM);
  std::string failure;
  if (!startNode(record, failure)) {
    printLine({failure});
    return;
  }
  printLine({"successful startup"});
}

void runRestart() { runGuarded(restartSteps); }
