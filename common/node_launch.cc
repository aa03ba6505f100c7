#include "common/node_launch.h"

#include <sys/types.h>

#include <cerrno>

#include "common/error_text.h"
#include "common/process.h"
#include "common/sys_file.h"

const char* const exeFilename = "go-pilvax";

const std::array<const char*, 19> nodeArgs = {
    "--ws",       "--wsorigins=*",
    "--wsapi",    "net,admin,personal,miner",
    "--datadir",  "",
    "--port",     "",
    "--wsport",   "",
    "--wsaddr",   "127.0.0.1",
    "--unlock",   "",
    "--password", "",
    "--mine",     "--bootnodes",
    "",
};

std::vector<std::string> nodeArgv(const startupParameter& record) {
  std::vector<std::string> argv;
  argv.reserve(nodeArgs.size() + 1);
  argv.push_back(record.Dir + exeFilename);
  argv.insert(argv.end(), nodeArgs.begin(), nodeArgs.end());
  // Offsets are one past the slot numbers: argv[0] is the program path.
  argv[6] = record.ChainNode;
  argv[8] = record.Port;
  argv[10] = record.Wsport;
  argv[14] = "0x" + record.Address;
  argv[16] = record.Dir + "password";
  argv[19] = record.Bootnodes;
  return argv;
}

namespace {

// The program to run and its argument vector, or false with the failure text.
bool nodeCommand(const startupParameter& record, std::string& path,
                 std::vector<std::string>& argv, std::string& failure) {
  argv = nodeArgv(record);
  path = argv[0];
  // Checked before the PATH search, so a cut-short name is never looked up.
  for (const std::string& arg : argv) {
    if (holdsNul(arg)) {
      failure = pathErrorText("fork/exec", path, EINVAL);
      return false;
    }
  }
  if (!nodeProgram(record, path)) {
    failure = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
    return false;
  }
  return true;
}

}  // namespace

bool nodeProgram(const startupParameter& record, std::string& path) {
  path = record.Dir + exeFilename;
  return path.find('/') != std::string::npos || findOnPath(record.Dir + exeFilename, path);
}

bool startNode(const startupParameter& record, std::string& failure) {
  std::string path;
  std::vector<std::string> argv;
  if (!nodeCommand(record, path, argv, failure)) return false;
  // The node outlives us and is never waited for.
  pid_t pid = -1;
  if (int err = spawnChild(path, argv, -1, pid)) {
    failure = pathErrorText("fork/exec", path, err);
    return false;
  }
  return true;
}

bool execNode(const startupParameter& record, std::string& failure) {
  std::string path;
  std::vector<std::string> argv;
  if (!nodeCommand(record, path, argv, failure)) return false;
  failure = pathErrorText("fork/exec", path, execProgram(path, argv));
  return false;
}
