#include "install/install_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Like "mkdir -p" with mode 0777 for the parents: one already there, also
// reached through a link as /tmp is on macOS, is no failure. The directory
// itself is then made, or taken only when it is a real directory of this
// user, never a link or what someone else put there; out holds it open.
bool makeInstallDirectory(const std::string& path, Fd& out) {
  size_t lastStart = 0;
  size_t lastEnd = 0;
  forEachComponent(path, [&](std::string_view part, size_t end) {
    lastStart = end - part.size();
    lastEnd = end;
    return true;
  });
  const bool parentsMade = forEachComponent(
      std::string_view(path).substr(0, lastStart), [&](std::string_view, size_t end) {
        return ensureDirectory(path.substr(0, end), 0777, true) == 0;
      });
  if (!parentsMade) return false;
  // Without its trailing slashes, which would make the open follow a link.
  const std::string bare = lastEnd == 0 ? path : path.substr(0, lastEnd);
  (void)makeOneDirectory(bare, 0777);  // whether it was there already, the open decides
  if (openFile(bare, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, out) != 0) return false;
  struct stat st;
  return fstat(out.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// A path from the configuration that begins with "-" would reach "cp" or
// "chmod" as an option; "./" in front names the same file.
std::string asOperand(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

// The password file may survive a failed removal: never write it through a
// link or block on a FIFO, and never leave an old file readable by others.
// Paths are dir + name: without its trailing "/", dir's last component is
// only the start of a name in the folder that holds it. Opens the folder that
// the run's files land in and gives the start of their names there; such
// names cannot be the working folder's own.
bool openWritePlace(const std::string& path, Fd& made, Fd& place, std::string& namePrefix) {
  namePrefix.clear();
  if (!path.empty() && path.back() == '/') {
    place = std::move(made);
    return true;
  }
  const size_t slash = path.rfind('/');
  namePrefix = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  return openFile(parent, O_RDONLY | O_DIRECTORY, 0, place) == 0;
}

// Written relative to the folder checked, whatever its path leads to by now.
bool writePasswordFile(int dirFd, const std::string& name, const std::string& password) {
  Fd fd;
  for (;;) {
    int opened = openat(dirFd, name.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (opened >= 0) {
      fd.reset(opened);
      break;
    }
    if (errno != EINTR) return false;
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
  // Nothing made here is writable by group or others, whatever umask the
  // installer was started with; a stricter one stays. The children (cp, the
  // node's init) inherit it.
  const mode_t startMask = umask(022);
  umask(startMask | 022);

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
  std::string reason;
  if (!parentsAreSafe(dir, reason)) {
    printLine({"get dir error![" + reason + "]"});
    return;
  }
  if (probe.exists) {
    if (!mayRemoveInstallDir(dir, keystore, reason)) {
      printLine({"get dir error![" + reason + "]"});
      return;
    }
    if (removeTree(dir) != 0) printLine({"Remove pilvaxNetwork error!"});
  }

  stepLine = "mkdir error!";
  Fd installDir;
  if (!makeInstallDirectory(dir, installDir)) {
    printLine({"mkdir error!"});
    return;
  }
  // ".." in dir may lead elsewhere now that its missing parts exist, and
  // a folder on the way that was missing may have been put there by another
  // user meanwhile: now each one is there to be judged.
  stepLine = "get dir error![" + systemDescription(ENOMEM) + "]";
  if (!parentsAreSafe(dir, reason, installDir.get()) ||
      !mayInstallInto(installDir.get(), dir, keystore, reason)) {
    printLine({"get dir error![" + reason + "]"});
    return;
  }
  stepLine = "mkdir error!";
  Fd writePlace;
  std::string namePrefix;
  if (!openWritePlace(dir, installDir, writePlace, namePrefix)) {
    printLine({"mkdir error!"});
    return;
  }
  stepLine = "Password write failed";
  if (!writePasswordFile(writePlace.get(), namePrefix + "password", password)) {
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
