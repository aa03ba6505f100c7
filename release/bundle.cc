#include "release/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/error_text.h"
#include "common/file_read.h"
#include "common/node_launch.h"
#include "common/sys_file.h"
#include "common/version_mark.h"
#include "release/macho.h"
#include "release/offline_guide.h"
#include "release/sha256.h"
#include "release/tar_gz.h"
#include "release/zip_writer.h"

namespace {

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

// Far beyond any node or program; past it an input is taken for a mistake.
constexpr size_t kMaxInputBytes = size_t{512} << 20;

BundleError failure(std::string text) { return {std::move(text)}; }

bool isLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isVersionChar(char c) { return isLetterOrDigit(c) || c == '.' || c == '_' || c == '-'; }

// The version names a folder and a file that operators download and type,
// so it stays within characters every file system and URL takes as they are.
std::optional<BundleError> checkVersion(const std::string& version) {
  bool ok = !version.empty() && version.size() <= kMaxBundleVersion && isLetterOrDigit(version[0]);
  for (char c : version) ok = ok && isVersionChar(c);
  if (ok) return std::nullopt;
  return failure("--version must be 1 to " + std::to_string(kMaxBundleVersion) +
                 " letters, digits, '.', '_' or '-', starting with a letter or digit");
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::optional<BundleError> notToBundle(const std::string& path, mode_t mode) {
  return failure(path + " is " + fileKind(mode) + ", not a file to bundle");
}

// A FIFO opened non-blocking reads as empty while it has no writer; opened
// blocking, the open waits for the writer and each read for its bytes. The
// blocking open must reach the same FIFO.
std::optional<BundleError> reopenBlocking(const std::string& path, const struct stat& first,
                                          Fd& fd) {
  Fd blocking;
  if (int err = openFile(path, O_RDONLY, 0, blocking)) {
    return failure(pathErrorText("open", path, err));
  }
  struct stat st;
  if (::fstat(blocking.get(), &st) != 0) return failure(pathErrorText("stat", path, errno));
  if (st.st_dev != first.st_dev || st.st_ino != first.st_ino) {
    return failure(path + " was replaced while it was opened");
  }
  fd = std::move(blocking);
  return std::nullopt;
}

// Every byte of a regular file, or of a pipe read to its end however slowly
// it is fed (a FIFO, process substitution): never a short read taken for the
// whole. Anything else is refused before it is opened for good.
std::optional<BundleError> readInput(const std::string& path, std::string& out) {
  struct stat st;
  if (int err = statPath(path, st)) return failure(pathErrorText("open", path, err));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return notToBundle(path, st.st_mode);
  // Non-blocking first, so that whatever stands at the path by now cannot
  // hold up the open.
  Fd fd;
  if (int err = openFile(path, O_RDONLY | O_NONBLOCK, 0, fd)) {
    return failure(pathErrorText("open", path, err));
  }
  if (::fstat(fd.get(), &st) != 0) return failure(pathErrorText("stat", path, errno));
  if (S_ISFIFO(st.st_mode)) {
    if (auto error = reopenBlocking(path, st, fd)) return error;
  } else if (!S_ISREG(st.st_mode)) {
    return notToBundle(path, st.st_mode);
  }
  // Where an open of /dev/fd/N shares the caller's pipe, the flag may have
  // stuck to it: each read must wait for its bytes.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return failure(pathErrorText("open", path, errno));
  }
  // A pipe that never ends (`<(yes)`) fails here instead of taking memory.
  FileRead read = readBounded(fd.get(), kMaxInputBytes, FileKinds::kAny);
  if (!read.whole()) return failure(pathErrorText("read", path, read.errorNumber()));
  out = std::move(read.bytes);
  return std::nullopt;
}

// What stands against one slice going to a Mac, or "".
std::string sliceProblem(const std::string& which, const MachOSlice& slice) {
  if (slice.fileType != macho::kFileExecute) {
    return which + " is " + machOFileTypeName(slice.fileType) + ", not an executable";
  }
  if (slice.platforms.empty()) {
    return which + " names no platform (no LC_BUILD_VERSION), so nothing says it runs on macOS";
  }
  bool macos = false;
  for (uint32_t p : slice.platforms) macos = macos || p == macho::kPlatformMacos;
  if (!macos) return which + " is built for " + machOPlatformName(slice.platforms[0]) + ", not macOS";
  return "";
}

// Why a program cannot go into a macOS release, or "" when it can. Both
// kinds of Mac must run it. Apple Silicon runs no arm64 code without a
// signature (an ad hoc one will do) that matches the code byte for byte, and
// neither kind passes Gatekeeper or notarization with an unsigned slice.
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
    std::string problem = sliceProblem(which, *slice);
    if (!problem.empty()) return problem;
  }
  // A signature that no longer matches its code is worse than none on an
  // Intel Mac too: the system refuses the pages it cannot match.
  for (const MachOSlice* slice : {arm64, x86_64}) {
    const std::string which =
        "the " + machOArchName(slice->cpuType, slice->cpuSubtype) + " slice of " + role;
    if (!slice->codeSignature) {
      if (slice != arm64) {
        return which +
               " has no code signature: codesign --verify refuses the file and notarization with it";
      }
      return which + " has no code signature: Apple Silicon kills it at its first run" +
             (role == "node" ? ", the installer's init (\"build chainNode failure\")" : "");
    }
    const std::string problem = verifyCodeSignature(bytes, *slice, identifier);
    if (!problem.empty()) return which + " has a bad code signature: " + problem;
  }
  return "";
}

// Every version the program's bytes carry after the mark.
std::vector<std::string> markedVersions(const std::string& bytes) {
  static const std::string mark = PILVAX_VERSION_MARK;
  std::vector<std::string> found;
  for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1)) {
    size_t end = at + mark.size();
    while (end < bytes.size() && end - at - mark.size() <= kMaxBundleVersion &&
           isVersionChar(bytes[end])) {
      ++end;
    }
    found.push_back(bytes.substr(at + mark.size(), end - at - mark.size()));
  }
  return found;
}

// The installer and the restarter print the version they were built with:
// it must be the release's, in every slice.
std::optional<BundleError> checkBuiltVersion(const std::string& role, const std::string& bytes,
                                             const std::string& version) {
  const std::vector<std::string> found = markedVersions(bytes);
  if (found.empty()) {
    return failure(role + " carries no version mark, so its version cannot be compared with " +
                   version);
  }
  for (const std::string& built : found) {
    if (built != version) {
      return failure("--version is " + version + ", but " + role + " was built as version " +
                     built + " (build it with -DPILVAX_VERSION=" + version +
                     ", or give --version " + built + ")");
    }
  }
  return std::nullopt;
}

struct Inputs {
  std::string node, restarter, installer, pilvaxJson;
  std::optional<std::string> bootnodes;
};

std::optional<BundleError> readInputs(const BundleRequest& request, Inputs& in) {
  for (auto [path, bytes] : {std::pair{&request.node, &in.node},
                             {&request.restarter, &in.restarter},
                             {&request.installer, &in.installer},
                             {&request.pilvaxJson, &in.pilvaxJson}}) {
    if (auto error = readInput(*path, *bytes)) return error;
  }
  if (request.bootnodes) {
    in.bootnodes.emplace();
    if (auto error = readInput(*request.bootnodes, *in.bootnodes)) return error;
  }
  return std::nullopt;
}

std::optional<BundleError> checkInputs(const BundleRequest& request, const Inputs& in) {
  const std::string nodeName = exeFilename;
  // The installer and the restarter are linked under the names they ship
  // with; a vendor's node may have been signed under any.
  const std::tuple<const char*, const std::string*, std::string> programs[] = {
      {"node", &in.node, ""},
      {"installer", &in.installer, nodeName + "Install-mac"},
      {"restarter", &in.restarter, nodeName + "Restart-mac"}};
  if (!request.hostBuild) {
    for (const auto& [role, bytes, identifier] : programs) {
      const std::string problem = macosProblem(role, *bytes, identifier);
      if (!problem.empty()) return failure(problem);
    }
  }
  for (const auto& [role, bytes, identifier] : programs) {
    if (identifier.empty()) continue;  // the node is the vendor's, with its own versions
    if (auto error = checkBuiltVersion(role, *bytes, request.version)) return error;
  }
  return std::nullopt;
}

struct OutputFile {
  std::string name;
  std::string data;
  unsigned mode;
};

// The release as it will lie on disk: the folder's files sorted by name, the
// archive of the folder beside it.
struct Release {
  std::string folderName;
  std::vector<OutputFile> files;
  std::string archiveName;
  std::string archive;
};

// One line per file in the form `shasum -a 256 -c` and `sha256sum -c` read:
// 64 hex digits, two spaces (text mode, the same bytes on every system), the
// name.
std::string checksumList(const std::vector<OutputFile>& files) {
  std::string list;
  for (const OutputFile& f : files) list += sha256Hex(f.data) + "  " + f.name + "\n";
  return list;
}

std::string installArchive(Inputs& in) {
  const std::string nodeName = exeFilename;
  std::vector<ZipBuildEntry> entries = {
      zipFile(nodeName, std::move(in.node), 0755),
      zipFile(nodeName + "Restart-mac", std::move(in.restarter), 0755),
      zipFile("pilvax.json", std::move(in.pilvaxJson), 0644),
  };
  if (in.bootnodes) entries.push_back(zipFile("bootnodes", std::move(*in.bootnodes), 0644));
  return buildZip(entries);
}

std::optional<BundleError> packRelease(Inputs& in, const std::string& version, Release& release) {
  const std::string nodeName = exeFilename;
  // The config gets a password once filled in: owner only.
  release.files = {
      {kGuideName, offlineGuide(operatorsGuideSource()), 0644},
      {"config", kConfigTemplate, 0600},
      {nodeName + "Install-mac", std::move(in.installer), 0755},
      {nodeName + "Install-mac.zip", installArchive(in), 0644},
  };
  std::sort(release.files.begin(), release.files.end(),
            [](const OutputFile& a, const OutputFile& b) { return a.name < b.name; });
  OutputFile sums{"SHA256SUMS", checksumList(release.files), 0644};
  release.files.push_back(std::move(sums));
  std::sort(release.files.begin(), release.files.end(),
            [](const OutputFile& a, const OutputFile& b) { return a.name < b.name; });

  release.folderName = nodeName + "-" + version + "-macos";
  std::vector<TarEntry> tarEntries = {{release.folderName + "/", "", 0755}};
  for (const OutputFile& f : release.files) {
    tarEntries.push_back({release.folderName + "/" + f.name, f.data, f.mode});
  }
  std::string error;
  const std::string tar = buildTar(tarEntries, error);
  if (!error.empty()) return failure(error);
  release.archive = gzipBytes(tar);
  release.archiveName = release.folderName + ".tar.gz";
  return std::nullopt;
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::optional<BundleError> checkEmpty(int dirfd, const std::string& path) {
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy == -1) return failure(pathErrorText("open", path, errno));
  DirStream listing(::fdopendir(copy));
  if (!listing) {
    const int err = errno;
    ::close(copy);
    return failure(pathErrorText("open", path, err));
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      return failure(path + " exists and is not empty");
    }
  }
  return std::nullopt;
}

// The folder may be new or empty, never one holding files that would be
// overwritten (an edited config above all), and never one that another user
// could change the release in after it is made: it must be this user's and
// writable by this user alone, wherever a link to it stands. Everything is
// then made through the descriptor checked, not by name again.
std::optional<BundleError> prepareOutDir(const std::string& path, Fd& out) {
  int err = makeOneDirectory(path, 0755);
  const bool made = err == 0;
  if (!made && err != EEXIST) return failure(pathErrorText("mkdir", path, err));
  if ((err = openFile(path, O_RDONLY | O_DIRECTORY, 0, out))) {
    return failure(pathErrorText("open", path, err));
  }
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return failure(pathErrorText("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return failure(path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                   "), who could change the release after it is made");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return failure(path + " may be written by others (mode " + octalMode(st.st_mode) +
                   "), who could change the release after it is made");
  }
  if (made) return std::nullopt;
  return checkEmpty(out.get(), path);
}

// Written under a temporary name and renamed only once every write and the
// close succeeded: a file system that reports a failed store at close (NFS,
// SMB) leaves no short file under the final name. Exact modes, whatever the
// umask. `path` names the file for messages; `dirfd` and `name` say where it
// is made. The folder is this user's alone, so the rename replaces nothing.
std::optional<BundleError> writeOutput(int dirfd, const std::string& name, const std::string& path,
                                       const std::string& data, mode_t mode) {
  const std::string partial = "." + name + ".partial";
  Fd fd;
  int err = openFileAt(dirfd, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, fd);
  if (err) return failure(pathErrorText("open", path, err));
  const char* op = "write";
  err = writeAll(fd.get(), data.data(), data.size());
  if (!err && ::fchmod(fd.get(), mode) != 0) {
    op = "chmod";
    err = errno;
  }
  // Closed here, not by the destructor, so that its verdict counts.
  if (::close(fd.release()) != 0 && !err) {
    op = "close";
    err = errno;
  }
  if (!err && ::renameat(dirfd, partial.c_str(), dirfd, name.c_str()) != 0) {
    op = "rename";
    err = errno;
  }
  if (!err) return std::nullopt;
  ::unlinkat(dirfd, partial.c_str(), 0);
  return failure(pathErrorText(op, path, err));
}

std::optional<BundleError> writeRelease(std::string out, const Release& release,
                                        BundleMade& made) {
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  Fd outDir;
  if (auto error = prepareOutDir(out, outDir)) return error;
  const std::string folder = out + "/" + release.folderName;
  if (::mkdirat(outDir.get(), release.folderName.c_str(), 0755) != 0) {
    return failure(pathErrorText("mkdir", folder, errno));
  }
  Fd folderDir;
  if (int err = openFileAt(outDir.get(), release.folderName,
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, folderDir)) {
    return failure(pathErrorText("open", folder, err));
  }
  for (const OutputFile& f : release.files) {
    if (auto error = writeOutput(folderDir.get(), f.name, folder + "/" + f.name, f.data, f.mode)) {
      return error;
    }
  }
  // Last, so that an archive is only there when the folder is whole.
  const std::string archive = out + "/" + release.archiveName;
  if (auto error = writeOutput(outDir.get(), release.archiveName, archive, release.archive, 0644)) {
    return error;
  }
  made = {folder, archive, sha256Hex(release.archive) + "  " + release.archiveName};
  return std::nullopt;
}

}  // namespace

std::optional<BundleError> makeBundle(const BundleRequest& request, BundleMade& made) {
  if (auto error = checkVersion(request.version)) return error;
  Inputs in;
  if (auto error = readInputs(request, in)) return error;
  if (auto error = checkInputs(request, in)) return error;
  Release release;
  if (auto error = packRelease(in, request.version, release)) return error;
  return writeRelease(request.out, release, made);
}

std::optional<BundleError> checkProgram(const std::string& path) {
  std::string bytes;
  if (auto error = readInput(path, bytes)) return error;
  const size_t slash = path.find_last_of('/');
  const std::string problem =
      macosProblem(path, bytes, slash == std::string::npos ? path : path.substr(slash + 1));
  if (!problem.empty()) return failure(problem);
  return std::nullopt;
}
