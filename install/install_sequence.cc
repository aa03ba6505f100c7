#include "install/install_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "install/install_lines.h"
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
// The restarter is the node's name and this.
const char* const kRestarterSuffix = "Restart-mac";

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

void print(InstallLine line) { printLine({installLineText(line)}); }

// A step's body: InstallLine::kNone to go on, else the line the run stops
// with (with `reason` for a line that holds one).
using Body = InstallLine (*)(Run& run, std::string& reason);

InstallLine readConfig(Run& run, std::string&) {
  parameter configParameter;
  JsonStruct().Load(kConfigFile, configParameter);
  if (configParameter.Dir.empty() || configParameter.Keystore.empty() ||
      configParameter.Password.empty()) {
    return InstallLine::kConfigEmpty;
  }
  dir = configParameter.Dir;
  run.chainNode = dir + "chainNode";
  keystore = configParameter.Keystore;
  run.password = configParameter.Password;
  wsport = configParameter.Wsport.empty() ? wsportDefault : configParameter.Wsport;
  port = configParameter.Port.empty() ? portDefault : configParameter.Port;
  return InstallLine::kNone;
}

// A key file's account: a JSON object with a non-empty string "address".
bool decodeAddress(const std::string& bytes, address& account) {
  return decodeJson(bytes, account) == JsonVerdict::Fitting && !account.Address.empty();
}

// Over an earlier installation, what the run needs and cannot make itself
// is judged before any of it goes, each fault with the line its own step
// prints later: a mistyped key path, a key file that is none, a missing
// or wrong archive or a dir without its trailing "/" must not cost a
// working installation. In the order of those steps, the archive first.
// Nothing is promised about later (either file can still change); the
// steps that use them fail as before then.
InstallLine judgeNeededFiles(const ArchiveFacts& archive, std::string& reason) {
  // cp, the archive's copy, fails on what cannot be opened or read.
  if (archive.openError != 0 || archive.zip.error == ZipError::kOpen ||
      archive.zip.error == ZipError::kRead) {
    return InstallLine::kAuthorizationFailure;
  }
  if (!archive.zip.ok()) {
    reason = zipErrorText(archive.zip, tmpZip);
    return InstallLine::kZipFailure;
  }
  // chmod, right after the extraction, fails on a program the archive does
  // not hold: another archive under this name.
  const std::string node = exeFilename;
  const auto& tops = archive.tops;
  for (const std::string& program : {node, node + kRestarterSuffix}) {
    if (std::none_of(tops.begin(), tops.end(),
                     [&](const TopEntry& top) { return top.name == program; })) {
      return InstallLine::kAuthorizationFailure;
    }
  }
  // Without its trailing "/", dir's files are named dir + NAME beside it:
  // the archive's copy lands in dir and its extraction, looking beside it,
  // finds nothing, so the run could only fail after the removal.
  if (dir.back() != '/') return InstallLine::kAuthorizationFailure;
  // A path to some other file (the password's, a public key) is read as the
  // installed copy will be, from the file just judged; a read that fails
  // here is left to that step.
  FileRead key;
  const std::string keyFault = copySourceFault(keystore, kReadLimit, &key);
  if (!keyFault.empty()) {
    printLine({keyFault});
    return InstallLine::kCopyKeystoreError;
  }
  address account;
  if (key.whole() && !decodeAddress(key.bytes, account)) return InstallLine::kAddressError;
  return InstallLine::kNone;
}

InstallLine prepareInstallDirectory(Run& run, std::string& reason) {
  // Cut short at the NUL, either path would name some other file.
  for (const std::string* path : {&dir, &keystore}) {
    if (holdsNul(*path)) {
      reason = PathError{"stat", *path, EINVAL}.text();
      return InstallLine::kGetDirError;
    }
  }
  InstallDirPlan plan;
  const ArchiveFacts archive = examineArchive(AT_FDCWD, tmpZip, true);
  reason = checkInstallDir(dir, keystore, {tmpZip, archive.tops}, plan,
                           {kConfigFile, tmpZip});
  if (!reason.empty()) return InstallLine::kGetDirError;
  if (plan.exists) {
    const InstallLine stop = judgeNeededFiles(archive, reason);
    if (stop != InstallLine::kNone) return stop;
  }
  switch (removeOldInstallation(plan, reason)) {
    case RemovalOutcome::Removed:
      break;
    case RemovalOutcome::Failed:
      print(InstallLine::kRemoveError);
      break;
    case RemovalOutcome::LeftToOthers:
      print(InstallLine::kRemoveError);
      return InstallLine::kGetDirError;
    case RemovalOutcome::MetKept:
      return InstallLine::kGetDirError;
  }
  MadeInstallDir made = makeInstallDir(plan, keystore);
  switch (made.outcome) {
    case MakeOutcome::Made:
      break;
    case MakeOutcome::MkdirError:
      return InstallLine::kMkdirError;
    case MakeOutcome::Refused:
      reason = made.reason;
      return InstallLine::kGetDirError;
  }
  run.root = RootedDir(std::move(made.place), made.namePrefix, dir);
  return InstallLine::kNone;
}

// A new file made 0600 from the start: whatever a failed removal left at
// the name (an old password readable by others, a link, a file someone
// holds open) never receives it.
InstallLine writePassword(Run& run, std::string&) {
  if (run.root.writeFile("password", run.password, 0600).failed()) {
    return InstallLine::kPasswordFailed;
  }
  return InstallLine::kNone;
}

InstallLine copyAndExtractArchive(Run& run, std::string&) {
  if (!archiveMayBeCopied(tmpZip) || !runQuietly("cp", {tmpZip, dir})) {
    return InstallLine::kAuthorizationFailure;
  }
  // A failed extraction shows at the next step, whose file is then missing.
  (void)unzip(run.root, tmpZip);
  return InstallLine::kNone;
}

InstallLine makeProgramsExecutable(Run&, std::string&) {
  const std::string node = dir + exeFilename;
  if (!runQuietly("chmod", {"755", node}) || !runQuietly("chmod", {"755", node + kRestarterSuffix})) {
    return InstallLine::kAuthorizationFailure;
  }
  return InstallLine::kNone;
}

InstallLine initChainNode(Run& run, std::string&) {
  if (!runQuietly(dir + exeFilename, {"init", dir + "pilvax.json", "--datadir", run.chainNode})) {
    return InstallLine::kBuildFailure;
  }
  return InstallLine::kNone;
}

// Below what the node's init made: a chainNode or keystore that is a link
// stops the copy as an open error would.
const char* const kPrivateKey = "chainNode/keystore/privateKey";

InstallLine installKey(Run& run, std::string&) {
  if (!copyFile(keystore, run.root, kPrivateKey, kReadLimit)) {
    return InstallLine::kCopyKeystoreError;
  }
  if (!runQuietly("chmod", {"0600", run.root.shown(kPrivateKey)})) {
    return InstallLine::kAuthorizationFailure;
  }
  return InstallLine::kNone;
}

InstallLine readAddress(Run& run, std::string&) {
  if (int err = run.root.openForReading(kPrivateKey, run.privateKeyRes)) {
    printLine({PathError{"open", run.root.shown(kPrivateKey), err}.text()});
    return InstallLine::kReadPrivateKeyError;
  }
  // What was read before a failure is decoded all the same; of a key past
  // the size limit, a mistake, nothing is.
  const FileRead privateKeyResult = readBounded(run.privateKeyRes.get(), kReadLimit);
  if (!privateKeyResult.whole()) print(InstallLine::kReadPrivateKeyError);
  if (!decodeAddress(privateKeyResult.bytes, run.accountAdderss)) return InstallLine::kAddressError;
  return InstallLine::kNone;
}

// Never stops the run: without the file the list stays empty.
InstallLine readBootnodes(Run& run, std::string&) {
  // Non-blocking, so that a FIFO in its place cannot hold up the run.
  if (run.root.openForReading("bootnodes", run.bootnodesFile) != 0) {
    print(InstallLine::kOpenBootnodesError);
    print(InstallLine::kGetBootnodesError);
    return InstallLine::kNone;
  }
  FileRead read = readBounded(run.bootnodesFile.get(), kReadLimit);
  if (!read.whole()) {
    print(InstallLine::kGetBootnodesError);
    return InstallLine::kNone;
  }
  std::string& bootnodesText = read.bytes;
  size_t lineFeed = bootnodesText.find('\n');
  if (lineFeed != std::string::npos) bootnodesText.erase(lineFeed, 1);
  bootnodes = bootnodesText;
  return InstallLine::kNone;
}

InstallLine writeStartupParameter(Run& run, std::string&) {
  run.record.Dir = dir;
  run.record.ChainNode = run.chainNode;
  run.record.Address = run.accountAdderss.Address;
  run.record.Bootnodes = bootnodes;
  run.record.Port = port;
  run.record.Wsport = wsport;
  if (run.root.writeFile("startupParameter", encodeJson(run.record), 0644).failed()) {
    return InstallLine::kParameterFailed;
  }
  printLine({"bootnodes: ", bootnodes});
  return InstallLine::kNone;
}

InstallLine startTheNode(Run& run, std::string& reason) {
  if (!startNode(run.record, reason)) return InstallLine::kStartFailure;
  printLine({"Installed and started successfully"});
  return InstallLine::kNone;
}

struct Step {
  InstallLine line;  // how it usually fails; also printed when memory runs out within it
  Body body;
};

const Step kSteps[] = {
    {InstallLine::kConfigEmpty, readConfig},
    {InstallLine::kGetDirError, prepareInstallDirectory},
    {InstallLine::kPasswordFailed, writePassword},
    {InstallLine::kAuthorizationFailure, copyAndExtractArchive},
    {InstallLine::kAuthorizationFailure, makeProgramsExecutable},
    {InstallLine::kBuildFailure, initChainNode},
    {InstallLine::kCopyKeystoreError, installKey},
    {InstallLine::kAddressError, readAddress},
    {InstallLine::kGetBootnodesError, readBootnodes},
    {InstallLine::kParameterFailed, writeStartupParameter},
    {InstallLine::kStartFailure, startTheNode},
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
    memoryLine = installLineText(step.line);
    std::string reason;
    if (const InstallLine stop = step.body(run, reason); stop != InstallLine::kNone) {
      printLine({installLineText(stop, reason)});
      return;
    }
  }
}

}  // namespace

void runInstall() { runGuarded(installSteps); }
