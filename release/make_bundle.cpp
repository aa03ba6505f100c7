// Assembles a release folder: the installer, the install archive and a
// config template. The archive's bytes depend only on the inputs' bytes
// (fixed entry order, modes and timestamp), so a release can be rebuilt
// and compared.
//
//   make_bundle --node PATH --restarter PATH --installer PATH
//               --pilvax-json PATH [--bootnodes PATH] --out DIR

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/node_launch.h"
#include "common/output.h"
#include "common/sys_file.h"
#include "release/zip_writer.h"

namespace {

constexpr const char* kUsage =
    "usage: make_bundle --node PATH --restarter PATH --installer PATH --pilvax-json PATH "
    "[--bootnodes PATH] --out DIR";

// A placeholder install directory and key path, and no password: run as it
// stands, the installer stops at its first check and touches nothing.
constexpr const char* kConfigTemplate =
    "{\n"
    "  \"dir\": \"/usr/local/pilvax-node/\",\n"
    "  \"privatekey\": \"/path/to/account-key.json\",\n"
    "  \"Password\": \"\",\n"
    "  \"port\": \"30315\",\n"
    "  \"wsport\": \"8545\"\n"
    "}\n";

bool fail(const std::string& text) {
  printLine({"make_bundle:", text});
  return false;
}

bool parseArgs(int argc, char** argv, std::map<std::string, std::string>& flags) {
  static const char* const known[] = {"--node",        "--restarter", "--installer",
                                      "--pilvax-json", "--bootnodes", "--out"};
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || flag == k;
    if (!isKnown) return fail("unknown argument " + flag);
    if (i + 1 >= argc) return fail(flag + " needs a value");
    if (flags.count(flag)) return fail(flag + " given twice");
    flags[flag] = argv[i + 1];
  }
  for (const char* required : {"--node", "--restarter", "--installer", "--pilvax-json", "--out"}) {
    if (!flags.count(required)) return fail(std::string("missing ") + required);
  }
  return true;
}

bool readInput(const std::string& path, std::string& out) {
  const char* op = "read";
  if (int err = readWholeFile(path, out, &op)) return fail(pathErrorText(op, path, err));
  return true;
}

// The folder may be new or empty, never one holding files that would be
// overwritten (an edited config above all).
bool prepareOutDir(const std::string& path) {
  int err = makeOneDirectory(path, 0755);
  if (err == 0) return true;
  if (err != EEXIST) return fail(pathErrorText("mkdir", path, err));
  Fd fd;
  if ((err = openFile(path, O_RDONLY | O_DIRECTORY, 0, fd))) {
    return fail(pathErrorText("open", path, err));
  }
  DIR* listing = ::fdopendir(fd.get());
  if (!listing) return fail(pathErrorText("open", path, errno));
  fd.release();
  bool empty = true;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(listing);
  if (!empty) return fail(path + " exists and is not empty");
  return true;
}

// Exact modes, whatever the umask.
bool writeOutput(const std::string& path, const std::string& data, mode_t mode) {
  Fd fd;
  int err = openFile(path, O_WRONLY | O_CREAT | O_EXCL, mode, fd);
  if (err) return fail(pathErrorText("open", path, err));
  if ((err = writeAll(fd.get(), data.data(), data.size()))) {
    return fail(pathErrorText("write", path, err));
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(pathErrorText("chmod", path, errno));
  return true;
}

bool makeBundle(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  if (!parseArgs(argc, argv, flags)) {
    printLine({kUsage});
    return false;
  }
  std::string node, restarter, installer, pilvaxJson, bootnodesFile;
  if (!readInput(flags["--node"], node) || !readInput(flags["--restarter"], restarter) ||
      !readInput(flags["--installer"], installer) ||
      !readInput(flags["--pilvax-json"], pilvaxJson)) {
    return false;
  }
  const bool withBootnodes = flags.count("--bootnodes") != 0;
  if (withBootnodes && !readInput(flags["--bootnodes"], bootnodesFile)) return false;

  const std::string nodeName = exeFilename;
  std::vector<ZipBuildEntry> entries = {
      zipFile(nodeName, node, 0755),
      zipFile(nodeName + "Restart-mac", restarter, 0755),
      zipFile("pilvax.json", pilvaxJson, 0644),
  };
  if (withBootnodes) entries.push_back(zipFile("bootnodes", bootnodesFile, 0644));
  const std::string archive = buildZip(entries);

  std::string out = flags["--out"];
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!prepareOutDir(out)) return false;
  // The config gets a password once filled in: owner only.
  return writeOutput(out + "/" + nodeName + "Install-mac", installer, 0755) &&
         writeOutput(out + "/" + nodeName + "Install-mac.zip", archive, 0644) &&
         writeOutput(out + "/config", kConfigTemplate, 0600);
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = makeBundle(argc, argv);
  flushOutput();
  return ok ? 0 : 1;
}
