// Assembles a macOS release: a folder holding the installer, the install
// archive, a config template and SHA256SUMS, and beside it one gzip tar of
// that folder. Every byte depends only on the inputs' bytes and the version
// (fixed entry order, modes and times, no owner names), so a release can be
// rebuilt and compared.
//
//   make_bundle --node PATH --restarter PATH --installer PATH
//               --pilvax-json PATH [--bootnodes PATH] --version VERSION
//               --out DIR [--host-build]
//   make_bundle --check PROGRAM
// The second form runs only the macOS checks a release's programs must pass,
// with the signature's identifier taken from PROGRAM's file name.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/error_text.h"
#include "common/node_launch.h"
#include "common/output.h"
#include "common/sys_file.h"
#include "release/macho.h"
#include "release/sha256.h"
#include "release/tar_gz.h"
#include "release/zip_writer.h"

namespace {

constexpr const char* kUsage =
    "usage: make_bundle --node PATH --restarter PATH --installer PATH --pilvax-json PATH "
    "[--bootnodes PATH] --version VERSION --out DIR [--host-build], or make_bundle --check "
    "PROGRAM";

constexpr const char* kHostBuildWarning =
    "make_bundle: warning: --host-build: the programs are not checked for macOS; "
    "this release is for tests and demos on this machine, not for operators";

// A placeholder install directory below the user's home, which a stock Mac
// lets its user write without sudo, a placeholder key path, and no
// password: run as it stands, the installer stops at its first check and
// touches nothing.
constexpr const char* kConfigTemplate =
    "{\n"
    "  \"dir\": \"/Users/YOUR-NAME/pilvax-node/\",\n"
    "  \"privatekey\": \"/path/to/account-key.json\",\n"
    "  \"Password\": \"\",\n"
    "  \"port\": \"30315\",\n"
    "  \"wsport\": \"8545\"\n"
    "}\n";

constexpr size_t kMaxVersion = 40;
// Far beyond any node or program; past it an input is taken for a mistake.
constexpr size_t kMaxInputBytes = size_t{512} << 20;

bool fail(const std::string& text) {
  printLine({"make_bundle:", text});
  return false;
}

using Flags = std::map<std::string, std::string>;

bool parseArgs(int argc, char** argv, Flags& flags) {
  static const char* const withValue[] = {
      "--node", "--restarter", "--installer", "--pilvax-json", "--bootnodes", "--version", "--out"};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    bool takesValue = false;
    for (const char* k : withValue) takesValue = takesValue || flag == k;
    if (!takesValue && flag != "--host-build") return fail("unknown argument " + flag);
    if (flags.count(flag)) return fail(flag + " given twice");
    if (!takesValue) {
      flags[flag] = "";
      continue;
    }
    if (i + 1 >= argc) return fail(flag + " needs a value");
    flags[flag] = argv[++i];
  }
  for (const char* required :
       {"--node", "--restarter", "--installer", "--pilvax-json", "--version", "--out"}) {
    if (!flags.count(required)) return fail(std::string("missing ") + required);
  }
  return true;
}

bool isLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The version names a folder and a file that operators download and type,
// so it stays within characters every file system and URL takes as they are.
bool checkVersion(const std::string& version) {
  bool ok = !version.empty() && version.size() <= kMaxVersion && isLetterOrDigit(version[0]);
  for (char c : version) ok = ok && (isLetterOrDigit(c) || c == '.' || c == '_' || c == '-');
  if (ok) return true;
  return fail("--version must be 1 to " + std::to_string(kMaxVersion) +
              " letters, digits, '.', '_' or '-', starting with a letter or digit");
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Every byte of a regular file, or of a pipe read to its end however slowly
// it is fed (a FIFO, process substitution): never a short read taken for the
// whole. Anything else is refused before it is opened for good.
bool readInput(const std::string& path, std::string& out) {
  struct stat st;
  if (int err = statPath(path, st)) return fail(pathErrorText("open", path, err));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return fail(path + " is " + fileKind(st.st_mode) + ", not a file to bundle");
  }
  // Non-blocking first, so that whatever stands at the path by now cannot
  // hold up the open.
  Fd fd;
  if (int err = openFile(path, O_RDONLY | O_NONBLOCK, 0, fd)) {
    return fail(pathErrorText("open", path, err));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(pathErrorText("stat", path, errno));
  if (S_ISFIFO(st.st_mode)) {
    // Opened non-blocking, a pipe with no writer yet reads as empty. Opened
    // blocking, the open waits for the writer and each read for its bytes.
    const struct stat first = st;
    Fd blocking;
    if (int err = openFile(path, O_RDONLY, 0, blocking)) {
      return fail(pathErrorText("open", path, err));
    }
    if (::fstat(blocking.get(), &st) != 0) return fail(pathErrorText("stat", path, errno));
    if (st.st_dev != first.st_dev || st.st_ino != first.st_ino) {
      return fail(path + " was replaced while it was opened");
    }
    fd = std::move(blocking);
  } else if (!S_ISREG(st.st_mode)) {
    return fail(path + " is " + fileKind(st.st_mode) + ", not a file to bundle");
  }
  // Where an open of /dev/fd/N shares the caller's pipe, the flag may have
  // stuck to it: each read must wait for its bytes.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return fail(pathErrorText("open", path, errno));
  }
  // A pipe that never ends (`<(yes)`) fails here instead of taking memory.
  if (int err = readToEnd(fd.get(), out, kMaxInputBytes)) {
    return fail(pathErrorText("read", path, err));
  }
  return true;
}

// Why a program cannot go into a macOS release, or "" when it can. Both
// kinds of Mac must run it, and Apple Silicon runs no arm64 code without a
// signature (an ad hoc one will do) that matches the code byte for byte.
// `identifier`, when not empty, is the name every signature must record.
std::string macosProblem(const std::string& role, const std::string& bytes,
                         const std::string& identifier) {
  MachOFile file;
  const MachOResult read = readMachO(bytes, file);
  if (read.status == MachOStatus::NotMachO) {
    return read.text.empty() ? role + " is not a Mach-O file, so not a macOS executable"
                             : role + " is " + read.text + ", not a macOS executable";
  }
  if (read.status == MachOStatus::Damaged) return role + " is a damaged Mach-O file: " + read.text;

  std::string held;
  const MachOSlice* arm64 = nullptr;
  const MachOSlice* x86_64 = nullptr;
  for (const MachOSlice& slice : file.slices) {
    const std::string arch = machOArchName(slice.cpuType, slice.cpuSubtype);
    held += (held.empty() ? "" : ", ") + arch;
    if (arch == "arm64" && !arm64) arm64 = &slice;
    if (arch == "x86_64" && !x86_64) x86_64 = &slice;
  }
  if (!arm64 || !x86_64) {
    return role + " holds " + held + (file.slices.size() == 1 ? " only" : "") +
           "; a macOS release needs both arm64 and x86_64 (a universal binary)";
  }
  for (const MachOSlice* slice : {arm64, x86_64}) {
    const std::string which =
        "the " + machOArchName(slice->cpuType, slice->cpuSubtype) + " slice of " + role;
    if (slice->fileType != macho::kFileExecute) {
      return which + " is " + machOFileTypeName(slice->fileType) + ", not an executable";
    }
    if (slice->platforms.empty()) {
      return which + " names no platform (no LC_BUILD_VERSION), so nothing says it runs on macOS";
    }
    bool macos = false;
    for (uint32_t p : slice->platforms) macos = macos || p == macho::kPlatformMacos;
    if (!macos) {
      return which + " is built for " + machOPlatformName(slice->platforms[0]) + ", not macOS";
    }
  }
  if (!arm64->codeSignature) {
    return "the arm64 slice of " + role +
           " has no code signature: Apple Silicon kills it at its first run" +
           (role == "node" ? ", the installer's init (\"build chainNode failure\")" : "");
  }
  // A signature that no longer matches its code is worse than none on an
  // Intel Mac too: the system refuses the pages it cannot match.
  for (const MachOSlice* slice : {arm64, x86_64}) {
    if (!slice->codeSignature) continue;
    const std::string problem = verifyCodeSignature(bytes, *slice, identifier);
    if (!problem.empty()) {
      return "the " + machOArchName(slice->cpuType, slice->cpuSubtype) + " slice of " + role +
             " has a bad code signature: " + problem;
    }
  }
  return "";
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The folder may be new or empty, never one holding files that would be
// overwritten (an edited config above all), and never one that another user
// could change the release in after it is made: it must be this user's and
// writable by this user alone, wherever a link to it stands. Everything is
// then made through the descriptor checked, not by name again.
bool prepareOutDir(const std::string& path, Fd& out) {
  int err = makeOneDirectory(path, 0755);
  const bool made = err == 0;
  if (!made && err != EEXIST) return fail(pathErrorText("mkdir", path, err));
  if ((err = openFile(path, O_RDONLY | O_DIRECTORY, 0, out))) {
    return fail(pathErrorText("open", path, err));
  }
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return fail(pathErrorText("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return fail(path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "), who could change the release after it is made");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return fail(path + " may be written by others (mode " + octalMode(st.st_mode) +
                "), who could change the release after it is made");
  }
  if (made) return true;
  Fd forListing;
  const int copy = ::fcntl(out.get(), F_DUPFD_CLOEXEC, 0);
  if (copy == -1) return fail(pathErrorText("open", path, errno));
  forListing.reset(copy);
  DIR* listing = ::fdopendir(forListing.get());
  if (!listing) return fail(pathErrorText("open", path, errno));
  forListing.release();
  bool empty = true;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(listing);
  if (!empty) return fail(path + " exists and is not empty");
  return true;
}

// Exact modes, whatever the umask. `path` names the file for messages;
// `dirfd` and `name` say where it is made.
bool writeOutput(int dirfd, const std::string& name, const std::string& path,
                 const std::string& data, mode_t mode) {
  Fd fd;
  int err = openFileAt(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, fd);
  if (err) return fail(pathErrorText("open", path, err));
  if ((err = writeAll(fd.get(), data.data(), data.size()))) {
    return fail(pathErrorText("write", path, err));
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(pathErrorText("chmod", path, errno));
  return true;
}

struct OutputFile {
  std::string name;
  std::string data;
  unsigned mode;
};

// One line per file in the form `shasum -a 256 -c` and `sha256sum -c` read:
// 64 hex digits, two spaces (text mode, the same bytes on every system), the
// name. Files must come sorted by name.
std::string checksumList(const std::vector<OutputFile>& files) {
  std::string list;
  for (const OutputFile& f : files) list += sha256Hex(f.data) + "  " + f.name + "\n";
  return list;
}

// The release's own checks of one program, named by its file.
bool checkProgram(const std::string& path) {
  std::string bytes;
  if (!readInput(path, bytes)) return false;
  const size_t slash = path.find_last_of('/');
  const std::string problem =
      macosProblem(path, bytes, slash == std::string::npos ? path : path.substr(slash + 1));
  if (!problem.empty()) return fail(problem);
  return true;
}

bool makeBundle(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--check") {
    if (argc == 3) return checkProgram(argv[2]);
    fail(argc == 2 ? "--check needs a value" : "--check takes one program, nothing else");
    printLine({kUsage});
    return false;
  }
  Flags flags;
  if (!parseArgs(argc, argv, flags)) {
    printLine({kUsage});
    return false;
  }
  const std::string& version = flags["--version"];
  if (!checkVersion(version)) return false;
  const bool hostBuild = flags.count("--host-build") != 0;
  if (hostBuild) printLine({kHostBuildWarning});

  std::string node, restarter, installer, pilvaxJson, bootnodesFile;
  if (!readInput(flags["--node"], node) || !readInput(flags["--restarter"], restarter) ||
      !readInput(flags["--installer"], installer) ||
      !readInput(flags["--pilvax-json"], pilvaxJson)) {
    return false;
  }
  const bool withBootnodes = flags.count("--bootnodes") != 0;
  if (withBootnodes && !readInput(flags["--bootnodes"], bootnodesFile)) return false;
  if (!hostBuild) {
    // The installer and the restarter are linked under the names they ship
    // with; a vendor's node may have been signed under any.
    const std::string nodeName = exeFilename;
    const std::tuple<const char*, const std::string*, std::string> programs[] = {
        {"node", &node, ""},
        {"installer", &installer, nodeName + "Install-mac"},
        {"restarter", &restarter, nodeName + "Restart-mac"}};
    for (const auto& [role, bytes, identifier] : programs) {
      const std::string problem = macosProblem(role, *bytes, identifier);
      if (!problem.empty()) return fail(problem);
    }
  }

  const std::string nodeName = exeFilename;
  std::vector<ZipBuildEntry> entries = {
      zipFile(nodeName, node, 0755),
      zipFile(nodeName + "Restart-mac", restarter, 0755),
      zipFile("pilvax.json", pilvaxJson, 0644),
  };
  if (withBootnodes) entries.push_back(zipFile("bootnodes", bootnodesFile, 0644));

  // Sorted by name, as the checksum list wants them. The config gets a
  // password once filled in: owner only.
  std::vector<OutputFile> files = {
      {"config", kConfigTemplate, 0600},
      {nodeName + "Install-mac", std::move(installer), 0755},
      {nodeName + "Install-mac.zip", buildZip(entries), 0644},
  };
  OutputFile sums{"SHA256SUMS", checksumList(files), 0644};
  files.insert(files.begin(), std::move(sums));

  const std::string folderName = nodeName + "-" + version + "-macos";
  std::vector<TarEntry> tarEntries = {{folderName + "/", "", 0755}};
  for (const OutputFile& f : files)
    tarEntries.push_back({folderName + "/" + f.name, f.data, f.mode});
  std::string error;
  const std::string tar = buildTar(tarEntries, error);
  if (!error.empty()) return fail(error);
  const std::string archive = gzipBytes(tar);
  const std::string archiveName = folderName + ".tar.gz";

  std::string out = flags["--out"];
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  Fd outDir;
  if (!prepareOutDir(out, outDir)) return false;
  const std::string folder = out + "/" + folderName;
  if (::mkdirat(outDir.get(), folderName.c_str(), 0755) != 0) {
    return fail(pathErrorText("mkdir", folder, errno));
  }
  Fd folderDir;
  if (int err = openFileAt(outDir.get(), folderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                           folderDir)) {
    return fail(pathErrorText("open", folder, err));
  }
  for (const OutputFile& f : files) {
    if (!writeOutput(folderDir.get(), f.name, folder + "/" + f.name, f.data, f.mode)) return false;
  }
  // Last, so that an archive is only there when the folder is whole.
  if (!writeOutput(outDir.get(), archiveName, out + "/" + archiveName, archive, 0644)) {
    return false;
  }
  printLine({"release folder:", folder});
  printLine({"archive:", out + "/" + archiveName});
  printLine({sha256Hex(archive) + "  " + archiveName});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = makeBundle(argc, argv);
  flushOutput();
  return ok ? 0 : 1;
}
