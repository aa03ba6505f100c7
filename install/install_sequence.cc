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

// What the steps hand on to the ones after them.
struct Run {
  std::string password;
  std::string chainNode;
  std::string privateKey;
  Fd installDir;
  Fd writePlace;           // where dir + NAME lands
  std::string namePrefix;  // the start of those names there
  // Both stay open to the end and close in reverse order of opening, the
  // bootnode file first; O_CLOEXEC keeps them from the node.
  Fd privateKeyRes;
  Fd bootnodesFile;
  // The system's own spelling, kept as it names the record everywhere.
  address accountAdderss;
  startupParameter record;
};

// A line a step prints. One that holds a reason gets the one the step
// gave; an empty reason means that memory ran out within the step.
using Line = std::string (*)(const std::string& reason);

// Every line a step stops the run with, and those it prints and goes on
// after, each written only here.
std::string configEmpty(const std::string&) { return "config parameters cannot be empty"; }
std::string getDirError(const std::string& reason) {
  return "get dir error![" + (reason.empty() ? systemDescription(ENOMEM) : reason) + "]";
}
std::string removeError(const std::string&) { return "Remove pilvaxNetwork error!"; }
std::string mkdirError(const std::string&) { return "mkdir error!"; }
std::string passwordFailed(const std::string&) { return "Password write failed"; }
std::string authorizationFailure(const std::string&) { return "authorization failure"; }
std::string buildFailure(const std::string&) { return "build chainNode failure"; }
std::string copyKeystoreError(const std::string&) { return "copy keystore error"; }
std::string readPrivateKeyError(const std::string&) { return "read privateKey error"; }
// "Adderss": the system's own spelling, which operators and their scripts
// know it by.
std::string addressError(const std::string&) { return "get account Adderss error"; }
std::string openBootnodesError(const std::string&) { return "open bootnodes error"; }
std::string getBootnodesError(const std::string&) { return "get bootnodes error"; }
std::string parameterFailed(const std::string&) { return "parameterJson write failed"; }
// startNode's own text; memory running out gives the form a failed start has.
std::string startFailure(const std::string& reason) {
  return reason.empty() ? pathErrorText("fork/exec", dir + exeFilename, ENOMEM) : reason;
}

void print(Line line) { printLine({line("")}); }

// A step's body: nullptr to go on, else the line the run stops with
// (with `reason` for a line that holds one).
using Body = Line (*)(Run& run, std::string& reason);

Line readConfig(Run& run, std::string&) {
  parameter configParameter;
  JsonStruct().Load("./config", configParameter);
  if (configParameter.Dir.empty() || configParameter.Keystore.empty() ||
      configParameter.Password.empty()) {
    return configEmpty;
  }
  dir = configParameter.Dir;
  run.chainNode = dir + "chainNode";
  run.privateKey = dir + "chainNode/keystore/privateKey";
  keystore = configParameter.Keystore;
  run.password = configParameter.Password;
  wsport = configParameter.Wsport.empty() ? wsportDefault : configParameter.Wsport;
  port = configParameter.Port.empty() ? portDefault : configParameter.Port;
  return nullptr;
}

Line prepareInstallDirectory(Run& run, std::string& reason) {
  PathProbe probe = PathExists(dir);
  if (!probe.error.empty()) {
    reason = probe.error;
    return getDirError;
  }
  // Cut short at the NUL, the key path would name some other file.
  if (holdsNul(keystore)) {
    reason = pathErrorText("stat", keystore, EINVAL);
    return getDirError;
  }
  if (!parentsAreSafe(dir, reason)) return getDirError;
  if (probe.exists) {
    if (!mayRemoveInstallDir(dir, keystore, reason)) return getDirError;
    if (removeTree(dir) != 0) print(removeError);
  }
  if (!makeInstallDirectory(dir, run.installDir)) return mkdirError;
  // ".." in dir may lead elsewhere now that its missing parts exist, and
  // a folder on the way that was missing may have been put there by another
  // user meanwhile: now each one is there to be judged.
  if (!parentsAreSafe(dir, reason, run.installDir.get()) ||
      !mayInstallInto(run.installDir.get(), dir, keystore, reason)) {
    return getDirError;
  }
  if (!openWritePlace(dir, run.installDir, run.writePlace, run.namePrefix)) return mkdirError;
  return nullptr;
}

Line writePassword(Run& run, std::string&) {
  if (!writePasswordFile(run.writePlace.get(), run.namePrefix + "password", run.password)) {
    return passwordFailed;
  }
  return nullptr;
}

Line copyAndExtractArchive(Run&, std::string&) {
  if (!archiveMayBeCopied(tmpZip) || !runQuietly("cp", {tmpZip, asOperand(dir)})) {
    return authorizationFailure;
  }
  // A failed extraction shows at the next step, whose file is then missing.
  (void)unzip();
  return nullptr;
}

Line makeProgramsExecutable(Run&, std::string&) {
  const std::string node = dir + exeFilename;
  if (!runQuietly("chmod", {"755", asOperand(node)}) ||
      !runQuietly("chmod", {"755", asOperand(node + "Restart-mac")})) {
    return authorizationFailure;
  }
  return nullptr;
}

Line initChainNode(Run& run, std::string&) {
  if (!runQuietly(asProgramPath(dir + exeFilename),
                  {"init", dir + "pilvax.json", "--datadir", run.chainNode})) {
    return buildFailure;
  }
  return nullptr;
}

Line installKey(Run& run, std::string&) {
  if (!copyFile(keystore, run.privateKey)) return copyKeystoreError;
  if (!runQuietly("chmod", {"0600", asOperand(run.privateKey)})) return authorizationFailure;
  return nullptr;
}

Line readAddress(Run& run, std::string&) {
  if (int err = openFile(run.privateKey, O_RDONLY, 0, run.privateKeyRes)) {
    printLine({pathErrorText("open", run.privateKey, err)});
    return readPrivateKeyError;
  }
  std::string privateKeyResult;
  // What was read before a failure is decoded all the same.
  if (readToEnd(run.privateKeyRes.get(), privateKeyResult) != 0) print(readPrivateKeyError);
  if (decodeJson(privateKeyResult, run.accountAdderss) != JsonVerdict::Fitting ||
      run.accountAdderss.Address.empty()) {
    return addressError;
  }
  return nullptr;
}

// Never stops the run: without the file the list stays empty.
Line readBootnodes(Run& run, std::string&) {
  // Non-blocking, so that a FIFO in its place cannot hold up the run.
  if (openFile(dir + "bootnodes", O_RDONLY | O_NONBLOCK, 0, run.bootnodesFile) != 0) {
    print(openBootnodesError);
    print(getBootnodesError);
    return nullptr;
  }
  std::string bootnodesText;
  if (readToEnd(run.bootnodesFile.get(), bootnodesText) != 0) {
    print(getBootnodesError);
    return nullptr;
  }
  size_t lineFeed = bootnodesText.find('\n');
  if (lineFeed != std::string::npos) bootnodesText.erase(lineFeed, 1);
  bootnodes = bootnodesText;
  return nullptr;
}

Line writeStartupParameter(Run& run, std::string&) {
  run.record.Dir = dir;
  run.record.ChainNode = run.chainNode;
  run.record.Address = run.accountAdderss.Address;
  run.record.Bootnodes = bootnodes;
  run.record.Port = port;
  run.record.Wsport = wsport;
  if (writeWholeFile(dir + "startupParameter", encodeJson(run.record), 0644) != 0) {
    return parameterFailed;
  }
  printLine({"bootnodes: ", bootnodes});
  return nullptr;
}

Line startTheNode(Run& run, std::string& reason) {
  if (!startNode(run.record, reason)) return startFailure;
  printLine({"Installed and started successfully"});
  return nullptr;
}

struct Step {
  const char* name;
  Line line;  // how it usually fails; also printed when memory runs out within it
  Body body;
};

const Step kSteps[] = {
    {"config", configEmpty, readConfig},
    {"install directory", getDirError, prepareInstallDirectory},
    {"password", passwordFailed, writePassword},
    {"archive", authorizationFailure, copyAndExtractArchive},
    {"permissions", authorizationFailure, makeProgramsExecutable},
    {"init", buildFailure, initChainNode},
    {"key", copyKeystoreError, installKey},
    {"address", addressError, readAddress},
    {"bootnodes", getBootnodesError, readBootnodes},
    {"parameter", parameterFailed, writeStartupParameter},
    {"start", startFailure, startTheNode},
};

void installSteps(std::string& memoryLine) {
  // Nothing made here is writable by group or others, whatever umask the
  // installer was started with; a stricter one stays. The children (cp, the
  // node's init) inherit it.
  const mode_t startMask = umask(022);
  umask(startMask | 022);

  printLine({"Please wait while installing"});
  // Seen before the old installation, however large, is deleted.
  flushOutput();

  Run run;
  for (const Step& step : kSteps) {
    memoryLine = step.line("");
    std::string reason;
    if (Line stop = step.body(run, reason)) {
      printLine({stop(reason)});
      return;
    }
  }
}

}  // namespace

void runInstall() { runGuarded(installSteps); }
