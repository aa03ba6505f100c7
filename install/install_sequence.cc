#include "install/install_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/error_text.h"
#include "common/file_read.h"
#include "common/json_codec.h"
#include "common/memory_guard.h"
#include "common/node_launch.h"
#include "common/output.h"
#include "common/process.h"
#include "common/records.h"
#include "common/sys_file.h"
#include "install/archive_tops.h"
#include "install/file_copy.h"
#include "install/install_dir.h"
#include "install/install_values.h"
#include "install/rooted_dir.h"
#include "install/unzip.h"
#include "install/zip_errors.h"

namespace {

// cp would wait for ever on a FIFO and copy a device without end. Only the
// kind is asked, by stat: opening a device can act on it, and opening a FIFO
// can release a writer waiting there. A link to a regular file is fine, cp
// follows it; a missing archive is cp's to fail on.
bool archiveMayBeCopied(const std::string& path) {
  struct stat st;
  return statPath(path, st) != 0 || S_ISREG(st.st_mode);
}

const char* const kConfigFile = "./config";

// The key and the bootnode list are small; one past this is a mistake,
// never copied or read until the disk or memory runs out.
constexpr size_t kReadLimit = static_cast<size_t>(kSmallFileLimit);

// What the steps hand on to the ones after them.
struct Run {
  std::string password;
  std::string chainNode;
  // dir as the guard judged it once made; every name below it goes through
  // this, never through a path.
  RootedDir root;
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
// The extraction's "zip: ..." line, as the reader's status made it.
std::string zipFailure(const std::string& reason) {
  return reason.empty() ? zipErrorText({ZipError::kNoMemory, 0}, tmpZip) : reason;
}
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
  JsonStruct().Load(kConfigFile, configParameter);
  if (configParameter.Dir.empty() || configParameter.Keystore.empty() ||
      configParameter.Password.empty()) {
    return configEmpty;
  }
  dir = configParameter.Dir;
  run.chainNode = dir + "chainNode";
  keystore = configParameter.Keystore;
  run.password = configParameter.Password;
  wsport = configParameter.Wsport.empty() ? wsportDefault : configParameter.Wsport;
  port = configParameter.Port.empty() ? portDefault : configParameter.Port;
  return nullptr;
}

// Over an earlier installation, what the run needs and cannot make itself
// is judged before any of it goes, each fault with the line its own step
// prints later: a mistyped key path or a missing archive must not cost a
// working installation. In the order of those steps, the archive first.
// Nothing is promised about later (either can still change); the steps
// that use them fail as before then.
Line judgeNeededFiles(const ArchiveFacts& archive, std::string& reason) {
  // cp, the archive's copy, fails on what cannot be opened or read.
  if (archive.openError != 0 || archive.zip.error == ZipError::kOpen ||
      archive.zip.error == ZipError::kRead) {
    return authorizationFailure;
  }
  if (!archive.zip.ok()) {
    reason = zipErrorText(archive.zip, tmpZip);
    return zipFailure;
  }
  const std::string keyFault = copySourceFault(keystore, kReadLimit);
  if (!keyFault.empty()) {
    printLine({keyFault});
    return copyKeystoreError;
  }
  return nullptr;
}

Line prepareInstallDirectory(Run& run, std::string& reason) {
  // Cut short at the NUL, either path would name some other file.
  for (const std::string* path : {&dir, &keystore}) {
    if (holdsNul(*path)) {
      reason = pathErrorText("stat", *path, EINVAL);
      return getDirError;
    }
  }
  InstallDirPlan plan;
  const ArchiveFacts archive = examineArchive(AT_FDCWD, tmpZip, true);
  reason = checkInstallDir(dir, keystore, {tmpZip, archive.tops}, plan,
                           {kConfigFile, tmpZip});
  if (!reason.empty()) return getDirError;
  if (plan.exists) {
    if (Line stop = judgeNeededFiles(archive, reason)) return stop;
  }
  switch (removeOldInstallation(plan, reason)) {
    case RemovalOutcome::Removed:
      break;
    case RemovalOutcome::Failed:
      print(removeError);
      break;
    case RemovalOutcome::LeftToOthers:
      print(removeError);
      return getDirError;
    case RemovalOutcome::MetKept:
      return getDirError;
  }
  MadeInstallDir made = makeInstallDir(plan, keystore);
  switch (made.outcome) {
    case MakeOutcome::Made:
      break;
    case MakeOutcome::MkdirError:
      return mkdirError;
    case MakeOutcome::Refused:
      reason = made.reason;
      return getDirError;
  }
  run.root = RootedDir(std::move(made.place), made.namePrefix, dir);
  return nullptr;
}

// A new file made 0600 from the start: whatever a failed removal left at
// the name (an old password readable by others, a link, a file someone
// holds open) never receives it.
Line writePassword(Run& run, std::string&) {
  if (run.root.writeFile("password", run.password, 0600).failed()) return passwordFailed;
  return nullptr;
}

Line copyAndExtractArchive(Run& run, std::string&) {
  if (!archiveMayBeCopied(tmpZip) || !runQuietly("cp", {tmpZip, dir})) {
    return authorizationFailure;
  }
  // A failed extraction shows at the next step, whose file is then missing.
  (void)unzip(run.root, tmpZip);
  return nullptr;
}

Line makeProgramsExecutable(Run&, std::string&) {
  const std::string node = dir + exeFilename;
  if (!runQuietly("chmod", {"755", node}) || !runQuietly("chmod", {"755", node + "Restart-mac"})) {
    return authorizationFailure;
  }
  return nullptr;
}

Line initChainNode(Run& run, std::string&) {
  if (!runQuietly(dir + exeFilename, {"init", dir + "pilvax.json", "--datadir", run.chainNode})) {
    return buildFailure;
  }
  return nullptr;
}

// Below what the node's init made: a chainNode or keystore that is a link
// stops the copy as an open error would.
const char* const kPrivateKey = "chainNode/keystore/privateKey";

Line installKey(Run& run, std::string&) {
  if (!copyFile(keystore, run.root, kPrivateKey, kReadLimit)) return copyKeystoreError;
  if (!runQuietly("chmod", {"0600", run.root.shown(kPrivateKey)})) return authorizationFailure;
  return nullptr;
}

Line readAddress(Run& run, std::string&) {
  if (int err = run.root.openForReading(kPrivateKey, run.privateKeyRes)) {
    printLine({pathErrorText("open", run.root.shown(kPrivateKey), err)});
    return readPrivateKeyError;
  }
  // What was read before a failure is decoded all the same; of a key past
  // the size limit, a mistake, nothing is.
  const FileRead privateKeyResult = readBounded(run.privateKeyRes.get(), kReadLimit);
  if (!privateKeyResult.whole()) print(readPrivateKeyError);
  if (decodeJson(privateKeyResult.bytes, run.accountAdderss) != JsonVerdict::Fitting ||
      run.accountAdderss.Address.empty()) {
    return addressError;
  }
  return nullptr;
}

// Never stops the run: without the file the list stays empty.
Line readBootnodes(Run& run, std::string&) {
  // Non-blocking, so that a FIFO in its place cannot hold up the run.
  if (run.root.openForReading("bootnodes", run.bootnodesFile) != 0) {
    print(openBootnodesError);
    print(getBootnodesError);
    return nullptr;
  }
  FileRead read = readBounded(run.bootnodesFile.get(), kReadLimit);
  if (!read.whole()) {
    print(getBootnodesError);
    return nullptr;
  }
  std::string& bootnodesText = read.bytes;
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
  if (run.root.writeFile("startupParameter", encodeJson(run.record), 0644).failed()) {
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
  Line line;  // how it usually fails; also printed when memory runs out within it
  Body body;
};

const Step kSteps[] = {
    {configEmpty, readConfig},
    {getDirError, prepareInstallDirectory},
    {passwordFailed, writePassword},
    {authorizationFailure, copyAndExtractArchive},
    {authorizationFailure, makeProgramsExecutable},
    {buildFailure, initChainNode},
    {copyKeystoreError, installKey},
    {addressError, readAddress},
    {getBootnodesError, readBootnodes},
    {parameterFailed, writeStartupParameter},
    {startFailure, startTheNode},
};

void installSteps(std::string& memoryLine) {
  // Nothing made here is writable by group or others, whatever umask the
  // installer was started with; a stricter one stays. The children (cp, the
  // node's init) inherit it; the restarter keeps the same rule.
  raiseCreationMask();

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
