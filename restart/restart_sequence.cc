#include "restart/restart_sequence.h"

#include <string>

#include "common/node_launch.h"
#include "common/output.h"
#include "common/records.h"

void runRestart() {
  startupParameter record;
  JsonStruct().Load("./startupParameter", record);
  // A missing or malformed file shows only as empty members.
  if (record.Dir.empty() || record.ChainNode.empty() || record.Address.empty() ||
      record.Bootnodes.empty() || record.Port.empty() || record.Wsport.empty()) {
    printLine({"Startup parameters cannot be empty"});
    return;
  }
  std::string failure;
  if (!startNode(record, failure)) {
    printLine({failure});
    return;
  }
  printLine({"successful startup"});
}
