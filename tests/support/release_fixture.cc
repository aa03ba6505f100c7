#include "tests/support/release_fixture.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/process.h"
#include "tests/support/node_record.h"

const char* const kReleaseZip = "go-pilvaxInstall-mac.zip";
const std::vector<std::string> kReleaseFiles = {"go-pilvax", "go-pilvaxRestart-mac", "pilvax.json",
                                                "bootnodes"};
const char* const kReleaseBootnodes = "enode://ab12@10.0.0.1:30303";
const char* const kReleasePassword = "pass word";
const char* const kReleasePort = "30001";
const char* const kReleaseWsport = "8001";
const char* const kReleaseAddress = "00aa11";
const char* const kReleaseKeyBytes = "{\"address\":\"00aa11\",\"crypto\":{\"n\":262144}}";

std::string testUserName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry && entry->pw_name && *entry->pw_name ? entry->pw_name : "uid " + std::to_string(uid);
}

std::string notTheRunners(uid_t owner, uid_t runner) {
  return " belongs to " + testUserName(owner) + ", not to " + testUserName(runner) +
         ", who runs the installer";
}

const std::string& installerPath() {
  static const std::string path = INSTALLER_PATH;
  return path;
}
const std::string& restarterPath() {
  static const std::string path = RESTARTER_PATH;
  return path;
}
const std::string& standInNodePath() {
  static const std::string path = STAND_IN_NODE_PATH;
  return path;
}

std::vector<ZipBuildEntry> releaseEntries() { return releaseEntries(fileBytes(standInNodePath())); }

std::vector<ZipBuildEntry> releaseEntries(const std::string& node) {
  const std::string bootnodes = std::string(kReleaseBootnodes) + "\n";
  return releaseEntries(node, bootnodes.c_str());
}

// A null bootnodes leaves that entry out of the archive, while an empty string still adds an empty
// file.
std::vector<ZipBuildEntry> releaseEntries(const std::string& node, const char* bootnodes) {
  std::vector<ZipBuildEntry> entries = {
      zipStoredFile("go-pilvax", node, 0755),
      zipStoredFile("go-pilvaxRestart-mac", fileBytes(restarterPath()), 0755),
      zipStoredFile("pilvax.json", "{\"config\":{}}\n"),
  };
  if (bootnodes) entries.push_back(zipStoredFile("bootnodes", bootnodes));
  return entries;
}

std::string releaseConfig(const std::string& dir, const std::string& key) {
  return releaseConfig(dir, key,
                       std::string(",\"port\":\"") + kReleasePort + "\",\"wsport\":\"" +
                           kReleaseWsport + "\"");
}

// Values are pasted in without JSON escaping, so a quote in a path breaks the text. For valid JSON
// a non-empty more has to begin with a comma and a non-empty first has to end with one.
std::string releaseConfig(const std::string& dir, const std::string& key, const std::string& more,
                          const std::string& first) {
  return "{" + first + "\"dir\":\"" + dir + "\",\"privatekey\":\"" + key + "\",\"Password\":\"" +
         kReleasePassword + "\"" + more + "}";
}

Release::Release() : Release("node/") {}

// The umask applies to the whole test process and keeps file modes independent of the caller's. A
// folder that cannot be made ends the process, since no test could go on.
Release::Release(const std::string& dirBelowT) : dir(t / dirBelowT) {
  ::umask(022);
  if (::mkdir(folder.c_str(), 0755) != 0) {
    std::perror(folder.c_str());
    std::abort();
  }
  writeKey(keyBytes);
  configure(dir);
  writeArchive();
  options.cwd = folder;
}

void Release::writeConfig(const std::string& text) {
  config = text;
  writeTestFile(folder + "config", text);
}

void Release::configure(const std::string& installDir) { configure(installDir, key); }

void Release::configure(const std::string& installDir, const std::string& keyPath) {
  writeConfig(releaseConfig(installDir, keyPath));
}

// The constructor passes keyBytes itself, so the assignment is then a self-assignment, which
// std::string allows.
void Release::writeKey(const std::string& bytes) {
  keyBytes = bytes;
  writeTestFile(key, bytes, 0600);
}

void Release::writeArchive() {
  archive = buildZip(entries);
  writeTestFile(folder + kReleaseZip, archive);
}

// Storing the entries matters as well as writing the file: entryNames, and through it head and
// success, read them.
void Release::writeArchive(const std::vector<ZipBuildEntry>& replacing) {
  entries = replacing;
  writeArchive();
}

// Works on a copy, so repeated runs do not pile up variables in options; the test's own variables
// follow the two set here.
RunOptions Release::runOptions() const {
  RunOptions run = options;
  run.extraEnv = {std::string(kNodeRecordEnv) + "=" + record,
                  std::string(kNodeProbeEnv) + "=from the installer"};
  run.extraEnv.insert(run.extraEnv.end(), options.extraEnv.begin(), options.extraEnv.end());
  return run;
}

RunResult Release::install() const {
  const RunOptions run = runOptions();
  // A run under another uid starts a copy of the installer below t rather than the built file
  // itself.
  if (run.dropToUid >= 0) {
    return runProgram(programCopyForAnotherUser(installerPath(), t / "installer"), run);
  }
  return runProgram(installerPath(), run);
}

std::vector<std::string> Release::entryNames() const {
  std::vector<std::string> names;
  for (const ZipBuildEntry& e : entries) names.push_back(e.name);
  return names;
}

std::vector<std::string> Release::head() const {
  return installerLines(unzipLines(dir, entryNames()));
}

std::vector<std::string> Release::success() const { return head() + startedLines(); }

std::vector<std::string> installerLines(const std::vector<std::string>& after) {
  return std::vector<std::string>{"Please wait while installing"} + after;
}

std::string installerOutput(const std::vector<std::string>& after) {
  return joinLines(installerLines(after));
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::vector<std::string> unzipLines(const std::string& dir, const std::vector<std::string>& names) {
  return std::vector<std::string>{dir + kReleaseZip} + unzipEntryLines(names);
}

std::vector<std::string> unzipEntryLines(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const std::string& name : names) lines.push_back("unzip:  " + name);
  return lines;
}

// The bootnodes line shows the value without the newline that ends the default archived file.
std::vector<std::string> startedLines() {
  return {std::string("bootnodes:  ") + kReleaseBootnodes, "Installed and started successfully"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// address is given bare, as in the key file: 00aa11 becomes 0x00aa11.
std::vector<std::string> nodeVector(const std::string& dir, const std::string& port,
                                    const std::string& wsport, const std::string& address,
                                    const std::string& bootnodes) {
  return {dir + "go-pilvax",
          "--ws",
          "--wsorigins=*",
          "--wsapi",
          "net,admin,personal,miner",
          "--datadir",
          dir + "chainNode",
          "--port",
          port,
          "--wsport",
          wsport,
          "--wsaddr",
          "127.0.0.1",
          "--unlock",
          "0x" + address,
          "--password",
          dir + "password",
          "--mine",
          "--bootnodes",
          bootnodes};
}

// bootJson goes in as it is, so the caller has to escape it for JSON first.
std::string startupJson(const std::string& dir, const std::string& address,
                        const std::string& bootJson, const std::string& port,
                        const std::string& wsport) {
  return "{\"dir\":\"" + dir + "\",\"chainNode\":\"" + dir + "chainNode\",\"address\":\"" +
         address + "\",\"bootnodes\":\"" + bootJson + "\",\"port\":\"" + port +
         "\",\"wsport\":\"" + wsport + "\"}";
}

// Maps each path found to a description, such as "/a" to "dir 0755"; root itself has the empty
// key. The order in which readdir returns names does not affect a comparison, because the map
// sorts its keys.
std::map<std::string, std::string> treeSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    const std::string path = root + rel;
    struct stat st;
    // lstat records a link below root as a link, so the walk does not follow it out of the tree or
    // into a loop. A missing path gets no entry.
    if (::lstat(path.c_str(), &st) != 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      // readlink adds no terminating null, so the length comes from n; a failure gives an empty
      // target.
      out[rel] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("dir ") + mode;
      std::vector<std::string> names;
      if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
      }
      // Recursing only after closedir keeps one directory open at a time, however deep the tree
      // is.
      for (const std::string& name : names) walk(rel + "/" + name);
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = std::string("file ") + mode + " " + readTestFile(path);
    } else {
      out[rel] = std::string("other ") + mode;
    }
  };
  walk("");
  return out;
}

std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Aborts instead of returning an empty path, so a missing tool is named at once.
std::string toolPath(const std::string& name) {
  std::string found;
  if (!findOnPath(name, found)) {
    std::fprintf(stderr, "test support: %s is not on PATH\n", name.c_str());
    std::abort();
  }
  return found;
}
