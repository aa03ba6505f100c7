#include "install/install_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/error_text.h"
#include "common/json_codec.h"
#include "common/memory_guard.h"
#include "common/node_launch.h"
#include "common/output.h"
#include "common/path_components.h"
#include "common/process.h"
#include "common/records.h"
#include "common/sys_file.h"
#include "install/dir_guard.h"
#include "install/file_copy.h"
#include "install/install_values.h"
#include "install/path_probe.h"
#include "install/tree_remove.h"
#include "install/unzip.h"

namespace {

// Like "mkdir -p" with mode 0777: an existing directory (also one reached
// through a symbolic link, as /tmp is on macOS) is no failure.
bool makeDirectoryWithParents(const std::string& path) {
  return forEachComponent(path, [&](std::string_view, size_t end) {
    return ensureDirectory(path.substr(0, end), 0777, true) == 0;
  });
}

// A path from the configuration that begins with "-" would reach "cp" or
// "chmod" as an option; "./" in front names the same file.
std::string asOperand(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

// The password file may survive a failed removal: never write it through a
// link or block on a FIFO, and never leave an old file readable by others.
bool writePasswordFile(const std::string& path, const std::string& password) {
  Fd fd;
  if (openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600, fd) != 0) {
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  if ((st.st_mode & 077) != 0 && fchmod(fd.get(), st.st_mode & 0700) != 0) return false;
  return writeAll(fd.get(), password.data(), password.size()) == 0;
}

// cp would wait for ever on a FIFO and copy a device without end. Only the
// kind is asked, by stat: opening a device can act on it, and opening a FIFO
// can release a writer waiting there. A link to a regular file is fine, cp
// follows it; a missing archive is cp's to fail on.
bool archiveMayBeCopied(const std::string& path) {
  struct stat st;
  return statPath(path, st) != 0 || S_ISREG(st.st_mode);
}

// A program path without "/" would be looked up on PATH; the node is
// always run from the file named, relative to the working directory.
std::string asProgramPath(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

}  // namespace

static void installSteps(std::string& stepLine) {
  printLine({"Please wait while installing"});
  // Seen before the old installation, however large, is deleted.
  flushOutput();

  stepLine = "config parameters cannot be empty";
  parameter configParameter;
  JsonStruct().Load("./config", configParameter);
  if (configParameter.Dir.empty() || configParameter.Keystore.empty() ||
      configParameter.Password.empty()) {
    printLine({"config parameters cannot be empty"});
    return;
  }

  dir = configParameter.Dir;
  const std::string chainNode = dir + "chainNode";
  const std::string privateKey = dir + "chainNode/keystore/privateKey";
  keystore = configParameter.Keystore;
  const std::string password = configParameter.Password;
  wsport = configParameter.Wsport.empty() ? wsportDefault : configParameter.Wsport;
  port = configParameter.Port.empty() ? portDefault : configParameter.Port;

  stepLine = "get dir error![" + systemDescription(ENOMEM) + "]";
  PathProbe probe = PathExists(dir);
  if (!probe.error.empty()) {
    printLine({"get dir error![" + probe.error + "]"});
    return;
  }
  // Cut short at the NUL, the key path would name some other file.
  if (holdsNul(keystore)) {
    printLine({"get dir error![" + pathErrorText("stat", keystore, EINVAL) + "]"});
    return;
  }
  if (probe.exists) {
    std::string reason;
    if (!mayRemoveInstallDir(dir, keystore, reason)) {
      printLine({"get dir error![" + reason + "]"});
      return;
    }
    if (removeTree(dir) != 0) printLine({"Remove pilvaxNetwork error!"});
  }

  stepLine = "mkdir error!";
  if (!makeDirectoryWithParents(dir)) {
    printLine({"mkdir error!"});
    return;
  }
  stepLine = "Password write failed";
  if (!writePasswordFile(dir + "password", password)) {
    printLine({"Password write failed"});
    return;
  }
  stepLine = "authorization failure";
  if (!archiveMayBeCopied(tmpZip) || !runQuietly("cp", {tmpZip, asOperand(dir)})) {
    printLine({"authorization failure"});
    return;
  }

  // A failed extraction shows at the next step, whose file is then missing.
  (void)unzip();

  const std::string node = dir + exeFilename;
  if (!runQuietly("chmod", {"755", asOperand(node)}) ||
      !runQuietly("chmod", {"755", asOperand(node + "Restart-mac")})) {
    printLine({"authorization failure"});
    return;
  }
  stepLine = "build chainNode failure";
  if (!runQuietly(asProgramPath(node), {"init", dir + "pilvax.json", "--datadir", chainNode})) {
    printLine({"build chainNode failure"});
    return;
  }
  stepLine = "copy keystore error";
  if (!copyFile(keystore, privateKey)) {
    printLine({"copy keystore error"});
    return;
  }
  stepLine = "authorization failure";
  if (!runQuietly("chmod", {"0600", asOperand(privateKey)})) {
    printLine({"authorization failure"});
    return;
  }

  stepLine = "read privateKey error";
  // Both stay open to the end and close in reverse order of opening, the
  // bootnode file first; O_CLOEXEC keeps them from the node.
  Fd privateKeyRes;
  if (int err = openFile(privateKey, O_RDONLY, 0, privateKeyRes)) {
    printLine({pathErrorText("open", privateKey, err)});
    printLine({"read privateKey error"});
    return;
  }
  std::string privateKeyResult;
  if (readToEnd(privateKeyRes.get(), privateKeyResult) != 0) {
    printLine({"read privateKey error"});
  }

  stepLine = "get account Adderss error";
  address accountAdderss;
  if (decodeJson(privateKeyResult, accountAdderss) != JsonVerdict::Fitting ||
      accountAdderss.Address.empty()) {
    printLine({"get account Adderss error"});
    return;
  }

  stepLine = "get bootnodes error";
  Fd fileObj;
  std::string bootnodesText;
  bool readable = true;
  // Non-blocking, so that a FIFO in its place cannot hold up the run.
  if (openFile(dir + "bootnodes", O_RDONLY | O_NONBLOCK, 0, fileObj) != 0) {
    printLine({"open bootnodes error"});
    readable = false;
  }
  if (!readable || readToEnd(fileObj.get(), bootnodesText) != 0) {
    printLine({"get bootnodes error"});
  } else {
    size_t lineFeed = bootnodesText.find('\n');
    if (lineFeed != std::string::npos) bootnodesText.erase(lineFeed, 1);
    bootnodes = bootnodesText;
  }

  stepLine = "parameterJson write failed";
  startupParameter record;
  record.Dir = dir;
  record.ChainNode = chainNode;
  record.Address = accountAdderss.Address;
  record.Bootnodes = bootnodes;
  record.Port = port;
  record.Wsport = wsport;
  const std::string parameterJson = encodeJson(record);
  if (writeWholeFile(dir + "startupParameter", parameterJson, 0644) != 0) {
    printLine({"parameterJson write failed"});
    return;
  }

  printLine({"bootnodes: ", bootnodes});

  stepLine = pathErrorText("fork/exec", dir + exeFilename, ENOMEM);
  std::string failure;
  if (!startNode(record, failure)) {
    printLine({failure});
    return;
  }
  printLine({"Installed and started successfully"});
}

void runInstall() { runGuarded(installSteps); }
