// The built installer, run as a user runs it: in a release folder holding
// "config" and the archive, with the stand-in node inside the archive.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/fixture_archives.h"
#include "tests/support/node_record.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "release/zip_writer.h"

namespace {

const std::string kInstaller = INSTALLER_PATH;
const std::string kRestarter = RESTARTER_PATH;
const std::string kStandIn = STAND_IN_NODE_PATH;
const std::string kZip = "go-pilvaxInstall-mac.zip";
const std::string kBootnodes = "enode://ab12@10.0.0.1:30303\n";

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string toolPath(const std::string& name) {
  std::string found;
  EXPECT_TRUE(findOnPath(name, found)) << name;
  return found;
}

// The archive's usual content, in this order.
std::vector<ZipBuildEntry> releaseEntries(const std::string& node = fileBytes(kStandIn),
                                          const char* bootnodes = kBootnodes.c_str()) {
  std::vector<ZipBuildEntry> entries = {
      zipFile("go-pilvax", node, 0755),
      zipFile("go-pilvaxRestart-mac", fileBytes(kRestarter), 0755),
      zipFile("pilvax.json", "{\"config\":{}}\n"),
  };
  if (bootnodes) entries.push_back(zipFile("bootnodes", bootnodes));
  return entries;
}

std::string jsonConfig(const std::string& dir, const std::string& key,
                       const std::string& more = ",\"port\":\"30001\",\"wsport\":\"8001\"") {
  return "{\"dir\":\"" + dir + "\",\"privatekey\":\"" + key + "\",\"Password\":\"pass word\"" +
         more + "}";
}

// T/ holds the release folder, the install directory node/ and the key.
struct Scene {
  TempDir t;
  std::string release = t / "release/";
  std::string dir = t / "node/";
  std::string key = t / "key.json";
  std::string keyBytes = "{\"address\":\"00aa11\",\"crypto\":{\"n\":262144}}";
  std::string record = t / "record";
  std::vector<std::string> env = {std::string(kNodeRecordEnv) + "=" + record,
                                  std::string(kNodeProbeEnv) + "=from the installer"};
  RunOptions options;

  Scene() {
    ::umask(022);
    ::mkdir(release.c_str(), 0755);
    writeTestFile(key, keyBytes);
    writeConfig(jsonConfig(dir, key));
    writeArchive(releaseEntries());
  }
  void writeConfig(const std::string& text) const { writeTestFile(release + "config", text); }
  void writeArchive(const std::vector<ZipBuildEntry>& entries) const {
    ASSERT_EQ(writeZipFile(release + kZip, entries), 0);
  }
  RunResult install() {
    options.cwd = release;
    options.extraEnv.insert(options.extraEnv.end(), env.begin(), env.end());
    if (options.dropToUid >= 0) {
      return runProgram(programCopyForAnotherUser(kInstaller, t / "installer"), options);
    }
    return runProgram(kInstaller, options);
  }
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

void expectOutput(const RunResult& result, const std::vector<std::string>& lines) {
  std::vector<std::string> all = {"Please wait while installing"};
  all.insert(all.end(), lines.begin(), lines.end());
  EXPECT_EQ(result.out, joinLines(all));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
}

std::vector<std::string> unzipLines(const std::string& dir,
                                    const std::vector<std::string>& names = {
                                        "go-pilvax", "go-pilvaxRestart-mac", "pilvax.json",
                                        "bootnodes"}) {
  std::vector<std::string> lines = {dir + kZip};
  for (const std::string& name : names) lines.push_back("unzip:  " + name);
  return lines;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> nodeVector(const std::string& dir, const std::string& port,
                                    const std::string& wsport, const std::string& addr,
                                    const std::string& boot) {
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
          "0x" + addr,
          "--password",
          dir + "password",
          "--mine",
          "--bootnodes",
          boot};
}

std::string startupJson(const std::string& dir, const std::string& addr,
                        const std::string& bootJson, const std::string& port,
                        const std::string& wsport) {
  return "{\"dir\":\"" + dir + "\",\"chainNode\":\"" + dir + "chainNode\",\"address\":\"" + addr +
         "\",\"bootnodes\":\"" + bootJson + "\",\"port\":\"" + port + "\",\"wsport\":\"" + wsport +
         "\"}";
}

// Every path below root with its type, mode and content or link target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::string path = root + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      out[rel] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("dir ") + mode;
      if (DIR* d = ::opendir(path.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          std::string name = e->d_name;
          if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
        for (const std::string& name : names) walk(rel + "/" + name);
      }
    } else {
      out[rel] = std::string("file ") + mode + " " + readTestFile(path);
    }
  };
  walk("");
  return out;
}

struct Installed {
  std::string dir;  // as configured
  std::string port, wsport, address, boot, bootJson;
};

// What the Scene's own config, key and archive give.
const std::vector<std::string> kStarted = {"bootnodes:  enode://ab12@10.0.0.1:30303",
                                           "Installed and started successfully"};
Installed standardInstall(const std::string& dir) {
  return {
      dir, "30001", "8001", "00aa11", "enode://ab12@10.0.0.1:30303", "enode://ab12@10.0.0.1:30303"};
}

// A complete installation: its files, the init run and the node's start.
void expectInstalled(const Scene& s, const Installed& want, const std::string& base) {
  const std::string d = base + want.dir;
  EXPECT_EQ(readTestFile(d + "password"), "pass word");
  EXPECT_EQ(testFileMode(d + "password"), 0600);
  EXPECT_EQ(readTestFile(d + kZip), readTestFile(s.release + kZip));
  EXPECT_EQ(testFileMode(d + "go-pilvax"), 0755);
  EXPECT_EQ(testFileMode(d + "go-pilvaxRestart-mac"), 0755);
  EXPECT_EQ(readTestFile(d + "go-pilvax"), fileBytes(kStandIn));
  EXPECT_EQ(readTestFile(d + "chainNode/keystore/privateKey"), s.keyBytes);
  EXPECT_EQ(testFileMode(d + "chainNode/keystore/privateKey"), 0600);
  EXPECT_EQ(readTestFile(d + "startupParameter"),
            startupJson(want.dir, want.address, want.bootJson, want.port, want.wsport));
  EXPECT_EQ(testFileMode(d + "startupParameter"), 0644);

  NodeRecord init;
  ASSERT_TRUE(readNodeRecord(s.record + ".init", init));
  EXPECT_EQ(init.argv,
            (std::vector<std::string>{want.dir + "go-pilvax", "init", want.dir + "pilvax.json",
                                      "--datadir", want.dir + "chainNode"}));
  EXPECT_TRUE(init.stdinIsDevNull);

  NodeRecord node;
  ASSERT_TRUE(readNodeRecord(s.record, node));
  EXPECT_EQ(node.argv, nodeVector(want.dir, want.port, want.wsport, want.address, want.boot));
  EXPECT_EQ(node.cwd, realPath(s.release));
  EXPECT_TRUE(node.stdinIsDevNull);
  // The key file and the bootnode file are still open in the installer.
  EXPECT_EQ(node.openFds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(node.probeEnv, "from the installer");
}

TEST(Install, InstallsStartsAndTheRestarterRepeatsTheStart) {
  Scene s;
  RunResult result = s.install();
  expectOutput(result, unzipLines(s.dir) + kStarted);
  expectInstalled(s, standardInstall(s.dir), "");

  NodeRecord first;
  ASSERT_TRUE(readNodeRecord(s.record, first));
  RunOptions restart;
  restart.cwd = s.dir;
  restart.extraEnv = {std::string(kNodeRecordEnv) + "=" + s.t / "restart-record"};
  RunResult again = runProgram(s.dir + "go-pilvaxRestart-mac", restart);
  EXPECT_EQ(again.out, "successful startup\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.exitStatus, 0);
  NodeRecord second;
  ASSERT_TRUE(readNodeRecord(s.t / "restart-record", second));
  EXPECT_EQ(second.argv, first.argv);
}

// A launcher that ignores SIGCHLD must not turn every "cp" into a failure.
TEST(Install, CompletesWhenStartedWithChildSignalsIgnored) {
  Scene s;
  s.options.ignoreChildSignal = true;
  expectOutput(s.install(), unzipLines(s.dir) + kStarted);
  expectInstalled(s, standardInstall(s.dir), "");
}

// Runs that complete, with what the node gets for each.
TEST(Install, CompletesWithTheValuesItRead) {
  struct Case {
    const char* name;
    const char* configMore;  // after "Password"
    const char* keyBytes;
    const char* bootnodes;  // nullptr: no bootnodes entry
    bool bootnodesIsDirectory;
    const char* port;
    const char* wsport;
    const char* address;
    const char* boot;
    const char* bootJson;
  };
  const Case cases[] = {
      {"default ports", "", nullptr, "x\n", false, "30315", "8545", "00aa11", "x", "x"},
      {"empty ports", ",\"port\":\"\",\"wsport\":\"\"", nullptr, "x\n", false, "30315", "8545",
       "00aa11", "x", "x"},
      {"two lines run together", "", nullptr, "a\nb\n", false, "30315", "8545", "00aa11", "ab\n",
       "ab\\n"},
      {"carriage returns stay", "", nullptr, "a\r\nb\r\n", false, "30315", "8545", "00aa11",
       "a\rb\r\n", "a\\rb\\r\\n"},
      {"leading line feed", "", nullptr, "\na\n", false, "30315", "8545", "00aa11", "a\n", "a\\n"},
      {"no line feed", "", nullptr, "a", false, "30315", "8545", "00aa11", "a", "a"},
      {"address with 0x", "", "{\"address\":\"0x00aa\"}", "x\n", false, "30315", "8545", "0x00aa",
       "x", "x"},
      {"no bootnodes", "", nullptr, nullptr, false, "30315", "8545", "00aa11", "", ""},
      {"bootnodes unreadable", "", nullptr, nullptr, true, "30315", "8545", "00aa11", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    if (c.keyBytes) {
      s.keyBytes = c.keyBytes;
      writeTestFile(s.key, s.keyBytes);
    }
    s.writeConfig(jsonConfig(s.dir, s.key, c.configMore));
    std::vector<ZipBuildEntry> entries = releaseEntries(fileBytes(kStandIn), c.bootnodes);
    if (c.bootnodesIsDirectory) entries.push_back(zipDirectory("bootnodes/"));
    s.writeArchive(entries);

    std::vector<std::string> names = {"go-pilvax", "go-pilvaxRestart-mac", "pilvax.json"};
    if (c.bootnodes) names.push_back("bootnodes");
    std::vector<std::string> lines = unzipLines(s.dir, names);
    if (!c.bootnodes && !c.bootnodesIsDirectory) lines.push_back("open bootnodes error");
    if (!c.bootnodes) lines.push_back("get bootnodes error");
    lines.push_back(std::string("bootnodes:  ") + c.boot);
    lines.push_back("Installed and started successfully");
    expectOutput(s.install(), lines);
    expectInstalled(s, {s.dir, c.port, c.wsport, c.address, c.boot, c.bootJson}, "");
  }
}

TEST(Install, RelativeDirIsTakenFromTheWorkingDirectory) {
  Scene s;
  s.writeConfig(jsonConfig("node/", s.key));
  expectOutput(s.install(), unzipLines("node/") + kStarted);
  expectInstalled(s, standardInstall("node/"), s.release);
}

// "cp" and "chmod" must not read a directory named like an option as one.
TEST(Install, DirThatLooksLikeAnOptionIsStillAPath) {
  Scene s;
  s.writeConfig(jsonConfig("-node/", s.key));
  expectOutput(s.install(), unzipLines("-node/") + kStarted);
  expectInstalled(s, standardInstall("-node/"), s.release);
}

TEST(Install, ReplacesAnEarlierInstallationWithoutFollowingItsLinks) {
  Scene s;
  const std::string outside = s.t / "outside/";
  ::mkdir(outside.c_str(), 0755);
  writeTestFile(outside + "keep", "precious");
  ::mkdir(s.dir.c_str(), 0755);
  ::mkdir((s.dir + "chainNode").c_str(), 0755);
  ::mkdir((s.dir + "chainNode/keystore").c_str(), 0755);
  writeTestFile(s.dir + "chainNode/keystore/privateKey", "{\"address\":\"old\"}");
  writeTestFile(s.dir + "chainNode/stale", "old block");
  writeTestFile(s.dir + "startupParameter", "old");
  ASSERT_EQ(::symlink(outside.c_str(), (s.dir + "linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "keep").c_str(), (s.dir + "linked-file").c_str()), 0);
  const auto outsideBefore = snapshot(outside);

  expectOutput(s.install(), unzipLines(s.dir) + kStarted);
  EXPECT_FALSE(testPathExists(s.dir + "chainNode/stale"));
  EXPECT_FALSE(testPathExists(s.dir + "linked-dir"));
  EXPECT_FALSE(testPathExists(s.dir + "linked-file"));
  EXPECT_EQ(snapshot(outside), outsideBefore);
  expectInstalled(s, standardInstall(s.dir), "");
}

// A folder for PATH holding links to the named real tools, plus any scripts.
std::string toolFolder(const Scene& s, const std::vector<std::string>& tools,
                       const std::map<std::string, std::string>& scripts = {}) {
  const std::string bin = s.t / "bin/";
  ::mkdir(bin.c_str(), 0755);
  for (const std::string& tool : tools) {
    EXPECT_EQ(::symlink(toolPath(tool).c_str(), (bin + tool).c_str()), 0);
  }
  for (const auto& [name, text] : scripts) writeTestFile(bin + name, text, 0755);
  return bin.substr(0, bin.size() - 1);
}

// A chmod that does its work, then removes the installed key file or puts a
// directory in its place.
std::string spoilingChmod(bool directory) {
  std::string spoil = toolPath("rm") + " -f \"$2\"";
  if (directory) spoil += " && " + toolPath("mkdir") + " \"$2\"";
  return "#!/bin/sh\n" + toolPath("chmod") + " \"$@\" || exit 1\ncase \"$2\" in\n*/privateKey) " +
         spoil + ";;\nesac\n";
}

// A node whose init run succeeds and then does `then` (its own path is $0).
std::string scriptNode(const std::string& then) {
  return "#!/bin/sh\nmkdir -p \"$4/keystore\" || exit 1\n" + then + "\n";
}

// Each stop, and each line that does not stop the run, of the failure table.
TEST(Install, ReportsEachFailureAndStopsWhereItMust) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
    std::function<std::vector<std::string>(const Scene&)> lines;
    std::function<void(const Scene&)> check;
  };
  const std::vector<Case> cases = {
      {"archive missing from the working directory",
       [](Scene& s) { ::unlink((s.release + kZip).c_str()); },
       [](const Scene&) { return std::vector<std::string>{"authorization failure"}; },
       [](const Scene& s) {
         EXPECT_EQ(snapshot(s.dir), (std::map<std::string, std::string>{
                                        {"", "dir 0755"}, {"/password", "file 0600 pass word"}}));
       }},
      {"no cp on PATH",
       [](Scene& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(s, {"chmod"});
       },
       [](const Scene&) { return std::vector<std::string>{"authorization failure"}; },
       [](const Scene& s) { EXPECT_FALSE(testPathExists(s.dir + kZip)); }},
      {"no chmod on PATH",
       [](Scene& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(s, {"cp"});
       },
       [](const Scene& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"authorization failure"};
       },
       [](const Scene& s) { EXPECT_EQ(testFileMode(s.dir + "go-pilvax"), 0644); }},
      {"archive without the node",
       [](Scene& s) {
         auto entries = releaseEntries();
         entries.erase(entries.begin());
         s.writeArchive(entries);
       },
       [](const Scene& s) {
         return unzipLines(s.dir, {"go-pilvaxRestart-mac", "pilvax.json", "bootnodes"}) +
                std::vector<std::string>{"authorization failure"};
       },
       [](const Scene& s) { EXPECT_EQ(testFileMode(s.dir + "go-pilvaxRestart-mac"), 0644); }},
      {"archive without the restarter",
       [](Scene& s) {
         auto entries = releaseEntries();
         entries.erase(entries.begin() + 1);
         s.writeArchive(entries);
       },
       [](const Scene& s) {
         return unzipLines(s.dir, {"go-pilvax", "pilvax.json", "bootnodes"}) +
                std::vector<std::string>{"authorization failure"};
       },
       [](const Scene& s) { EXPECT_FALSE(testPathExists(s.dir + "chainNode")); }},
      {"dir without its trailing slash",
       [](Scene& s) { s.writeConfig(jsonConfig(s.t / "node", s.key)); },
       [](const Scene& s) {
         return std::vector<std::string>{
             s.t / "nodego-pilvaxInstall-mac.zip",
             "open " + s.t / "nodego-pilvaxInstall-mac.zip" + ": no such file or directory",
             "authorization failure"};
       },
       [](const Scene& s) {
         EXPECT_EQ(readTestFile(s.t / "nodepassword"), "pass word");
         EXPECT_TRUE(testPathExists(s.dir + kZip));
       }},
      {"init fails", [](Scene& s) { s.env.push_back(std::string(kInitExitEnv) + "=1"); },
       [](const Scene& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"build chainNode failure"};
       },
       [](const Scene& s) {
         EXPECT_FALSE(testPathExists(s.dir + "chainNode/keystore/privateKey"));
       }},
      {"key file missing", [](Scene& s) { s.writeConfig(jsonConfig(s.dir, s.t / "missing.json")); },
       [](const Scene& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"open " + s.t / "missing.json" +
                                                                 ": no such file or directory",
                                                             "copy keystore error"};
       },
       [](const Scene& s) {
         EXPECT_TRUE(testPathExists(s.dir + "chainNode/keystore"));
         EXPECT_FALSE(testPathExists(s.dir + "chainNode/keystore/privateKey"));
       }},
      {"chmod of the installed key file fails",
       [](Scene& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(
             s, {"cp"},
             {{"chmod", "#!/bin/sh\ncase \"$2\" in\n*/privateKey) exit 1;;\nesac\nexec " +
                            toolPath("chmod") + " \"$@\"\n"}});
       },
       [](const Scene& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"authorization failure"};
       },
       [](const Scene& s) {
         EXPECT_EQ(testFileMode(s.dir + "chainNode/keystore/privateKey"), 0600);
         EXPECT_FALSE(testPathExists(s.dir + "startupParameter"));
       }},
      {"installed key file gone before it is read",
       [](Scene& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(s, {"cp"}, {{"chmod", spoilingChmod(false)}});
       },
       [](const Scene& s) {
         return unzipLines(s.dir) +
                std::vector<std::string>{"open " + s.dir +
                                             "chainNode/keystore/privateKey: no such file or "
                                             "directory",
                                         "read privateKey error"};
       },
       [](const Scene& s) { EXPECT_FALSE(testPathExists(s.dir + "startupParameter")); }},
      {"installed key file unreadable",
       [](Scene& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(s, {"cp"}, {{"chmod", spoilingChmod(true)}});
       },
       [](const Scene& s) {
         return unzipLines(s.dir) +
                std::vector<std::string>{"read privateKey error", "get account Adderss error"};
       },
       [](const Scene& s) { EXPECT_FALSE(testPathExists(s.dir + "startupParameter")); }},
      {"startupParameter unwritable",
       [](Scene& s) {
         s.writeArchive(releaseEntries(scriptNode("mkdir \"${4%chainNode}startupParameter\"")));
       },
       [](const Scene& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"parameterJson write failed"};
       },
       [](const Scene&) {}},
      {"mkdir fails on a dangling link in the way",
       [](Scene& s) {
         ASSERT_EQ(::symlink((s.t / "nowhere").c_str(), (s.t / "dangling").c_str()), 0);
         s.writeConfig(jsonConfig(s.t / "dangling/node/", s.key));
       },
       [](const Scene&) { return std::vector<std::string>{"mkdir error!"}; },
       [](const Scene& s) { EXPECT_FALSE(testPathExists(s.t / "nowhere")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.setup(s);
    expectOutput(s.install(), c.lines(s));
    c.check(s);
    EXPECT_FALSE(testPathExists(s.record)) << "the node was started";
  }
}

TEST(Install, KeyFilesWithoutAUsableAddressStopTheRun) {
  const char* const keys[] = {
      "{\"id\":\"x\",\"version\":3}", "not json",           "",
      "{\"address\":null}",           "{\"address\":\"\"}", "{\"address\":7}",
      "{\"address\":[\"00aa\"]}",    "{\"address\":\"00aa\",\"address\":true}"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    Scene s;
    s.keyBytes = key;
    writeTestFile(s.key, key);
    expectOutput(s.install(),
                 unzipLines(s.dir) + std::vector<std::string>{"get account Adderss error"});
    EXPECT_EQ(readTestFile(s.dir + "chainNode/keystore/privateKey"), key);
    EXPECT_FALSE(testPathExists(s.dir + "startupParameter"));
    EXPECT_FALSE(testPathExists(s.record));
  }
}

// The node is run by init, then changed by that run so that its start fails.
TEST(Install, ReportsANodeThatCannotBeStarted) {
  struct Case {
    const char* then;
    const char* description;
  };
  const Case cases[] = {
      {"printf 'not a program\\n' >\"$0.new\" && chmod 755 \"$0.new\" && mv \"$0.new\" \"$0\"",
       "exec format error"},
      {"rm \"$0\"", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Scene s;
    s.writeArchive(releaseEntries(scriptNode(c.then)));
    expectOutput(s.install(),
                 unzipLines(s.dir) + std::vector<std::string>{
                                         "bootnodes:  enode://ab12@10.0.0.1:30303",
                                         "fork/exec " + s.dir + "go-pilvax: " + c.description});
    EXPECT_EQ(readTestFile(s.dir + "startupParameter"),
              startupJson(s.dir, "00aa11", "enode://ab12@10.0.0.1:30303", "30001", "8001"));
  }
}

// Archives made by other archivers, each holding a shell script for the
// node that writes down its arguments beside itself.
TEST(Install, InstallsFromArchivesMadeByOtherArchivers) {
  std::string boot = readTestFile(fixturePath("src/bootnodes"));
  boot.erase(boot.find('\n'), 1);
  for (const FixtureArchive& fixture : fixtureArchives()) {
    SCOPED_TRACE(fixture.file);
    Scene s;
    writeTestFile(s.release + kZip, readTestFile(fixturePath(fixture.file)));
    expectOutput(s.install(), unzipLines(s.dir, kFixtureFiles) +
                                  std::vector<std::string>{"bootnodes:  " + boot,
                                                           "Installed and started successfully"});
    EXPECT_EQ(readTestFile(s.dir + "go-pilvax.init"),
              joinLines({"init", s.dir + "pilvax.json", "--datadir", s.dir + "chainNode"}));
    std::vector<std::string> started = nodeVector(s.dir, "30001", "8001", "00aa11", boot);
    started.erase(started.begin());  // the script records its arguments, not its own path
    EXPECT_EQ(readTestFile(s.dir + "go-pilvax.run"), joinLines(started));
    EXPECT_EQ(readTestFile(s.dir + "chainNode/keystore/privateKey"), s.keyBytes);
    EXPECT_FALSE(testPathExists(s.dir + "__MACOSX"));
  }
}

// Stops up to the directory check leave everything as it was.
TEST(Install, StopsBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
    std::function<std::string(const Scene&)> line;
  };
  const std::vector<Case> cases = {
      {"no config", [](Scene& s) { ::unlink((s.release + "config").c_str()); },
       [](const Scene&) { return std::string("config parameters cannot be empty"); }},
      {"no password",
       [](Scene& s) {
         s.writeConfig("{\"dir\":\"" + s.dir + "\",\"privatekey\":\"" + s.key + "\"}");
       },
       [](const Scene&) { return std::string("config parameters cannot be empty"); }},
      {"a plain file where dir should be",
       [](Scene& s) {
         removeTreeForTest(s.t / "node");
         writeTestFile(s.t / "node", "not a directory");
       },
       [](const Scene& s) { return "get dir error![stat " + s.dir + ": not a directory]"; }},
      {"a NUL byte in dir",
       [](Scene& s) { s.writeConfig(jsonConfig(s.t / "node\\u0000x/", s.key)); },
       [](const Scene& s) {
         return "get dir error![stat " + s.t / std::string("node\0x/", 7) + ": invalid argument]";
       }},
      {"a NUL byte in the key file's path",
       [](Scene& s) { s.writeConfig(jsonConfig(s.dir, s.key + "\\u0000x")); },
       [](const Scene& s) {
         return "get dir error![stat " + s.key + std::string("\0x", 2) + ": invalid argument]";
       }},
      {"the working directory as dir", [](Scene& s) { s.writeConfig(jsonConfig("./", s.key)); },
       [](const Scene&) {
         return std::string(
             "get dir error![refusing to remove ./: it holds the working directory]");
       }},
      {"a parent of the working directory as dir",
       [](Scene& s) { s.writeConfig(jsonConfig(s.t.path(), s.key)); },
       [](const Scene& s) {
         return "get dir error![refusing to remove " + s.t.path() +
                ": it holds the working directory]";
       }},
      {"dir holding the key file",
       [](Scene& s) {
         ::mkdir((s.t / "k").c_str(), 0755);
         writeTestFile(s.t / "k/key.json", s.keyBytes);
         s.writeConfig(jsonConfig(s.t / "k/", s.t / "k/key.json"));
       },
       [](const Scene& s) {
         return "get dir error![refusing to remove " + s.t / "k/" + ": the key file's path " +
                s.t / "k/key.json" + " lies inside it]";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    // An earlier installation that must survive the refusals.
    ::mkdir(s.dir.c_str(), 0755);
    writeTestFile(s.dir + "startupParameter", "earlier");
    c.setup(s);
    const auto before = snapshot(s.t.path());
    expectOutput(s.install(), {c.line(s)});
    EXPECT_EQ(snapshot(s.t.path()), before);
  }
}

// Removal that fails goes on to make the directory; here the password's
// place is then taken by what could not be removed.
TEST(Install, GoesOnAfterAFailedRemoval) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up files nobody cannot remove";
  Scene s;
  ::mkdir(s.dir.c_str(), 0755);
  ::mkdir((s.dir + "password").c_str(), 0755);
  writeTestFile(s.dir + "password/kept", "x");
  ASSERT_EQ(::chown(s.dir.c_str(), 65534, 65534), 0);
  s.options.dropToUid = 65534;
  expectOutput(s.install(), {"Remove pilvaxNetwork error!", "Password write failed"});
  EXPECT_EQ(readTestFile(s.dir + "password/kept"), "x");
}

}  // namespace
