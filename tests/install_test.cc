// The built installer, run as a user runs it: in a release folder holding
// "config" and the archive, with the stand-in node inside the archive.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixture_archives.h"
#include "tests/support/node_record.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Failed runs are checked here too, and the installer exits with 0 and an empty stderr for them as
// well, so the lines on stdout are what tells one outcome from another. The checks are EXPECTs:
// after a mismatch the caller still goes on to look at the files.
void expectOutput(const RunResult& result, const std::vector<std::string>& lines) {
  EXPECT_EQ(result.out, installerOutput(lines));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
}

// What expectInstalled compares with. boot is the bootnode list as the node gets it in its
// arguments, bootJson the same text as it stands escaped in startupParameter: a list ending in a
// line feed has "ab\n" in the first and a backslash followed by "n" in the second.
struct Installed {
  std::string dir;  // as configured
  std::string port, wsport, address, boot, bootJson;
};

// What the fixture's own config, key and archive give.
Installed standardInstall(const std::string& dir) {
  // One constant serves for both boot and bootJson because the fixture's list reads the same in
  // both places.
  return {dir, kReleasePort, kReleaseWsport, kReleaseAddress, kReleaseBootnodes, kReleaseBootnodes};
}

// A complete installation: its files, the init run and the node's start.
void expectInstalled(const Release& s, const Installed& want) {
  // Paths are made by plain concatenation, so want.dir must end in a slash.
  const std::string& d = want.dir;
  EXPECT_EQ(readTestFile(d + "password"), kReleasePassword);
  EXPECT_EQ(testFileMode(d + "password"), 0600);
  EXPECT_EQ(readTestFile(d + kReleaseZip), readTestFile(s.folder + kReleaseZip));
  EXPECT_EQ(testFileMode(d + "go-pilvax"), 0755);
  EXPECT_EQ(testFileMode(d + "go-pilvaxRestart-mac"), 0755);
  EXPECT_EQ(readTestFile(d + "go-pilvax"), fileBytes(standInNodePath()));
  EXPECT_EQ(readTestFile(d + "chainNode/keystore/privateKey"), s.keyBytes);
  EXPECT_EQ(testFileMode(d + "chainNode/keystore/privateKey"), 0600);
  EXPECT_EQ(readTestFile(d + "startupParameter"),
            startupJson(want.dir, want.address, want.bootJson, want.port, want.wsport));
  EXPECT_EQ(testFileMode(d + "startupParameter"), 0644);

  NodeRecord init;
  // The node runs twice and leaves two records: the init run's has ".init" added to its name, the
  // start's has the bare name. A failed ASSERT here leaves this helper but not the test that
  // called it.
  ASSERT_TRUE(readNodeRecord(s.record + ".init", init));
  EXPECT_EQ(init.argv,
            (std::vector<std::string>{want.dir + "go-pilvax", "init", want.dir + "pilvax.json",
                                      "--datadir", want.dir + "chainNode"}));
  EXPECT_TRUE(init.stdinIsDevNull);

  NodeRecord node;
  ASSERT_TRUE(readNodeRecord(s.record, node));
  EXPECT_EQ(node.argv, nodeVector(want.dir, want.port, want.wsport, want.address, want.boot));
  // The node inherits the installer's working directory, which is the release folder and not the
  // installation. The path is resolved first because a process sees its working directory with
  // links already followed.
  EXPECT_EQ(node.cwd, resolvedPath(s.folder));
  EXPECT_TRUE(node.stdinIsDevNull);
  // The key file and the bootnode file are still open in the installer.
  EXPECT_EQ(node.openFds, (std::vector<int>{0, 1, 2}));
  // Shows that the installer's environment reaches the node.
  EXPECT_EQ(node.probeEnv, "from the installer");
}

TEST(Install, InstallsStartsAndTheRestarterRepeatsTheStart) {
  Release s;
  RunResult result = s.install();
  expectOutput(result, unzipLines(s.dir) + startedLines());
  expectInstalled(s, standardInstall(s.dir));

  NodeRecord first;
  ASSERT_TRUE(readNodeRecord(s.record, first));
  RunOptions restart;
  // The restarter runs inside the installation, where the startupParameter file written by the
  // installer lies.
  restart.cwd = s.dir;
  // A record of its own: with the first run's file reused, the old record would satisfy the checks
  // below even if the restarter had started nothing. The "/" binds tighter than "+", so the path
  // is joined before the variable's name is put in front.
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
  Release s;
  // An ignored SIGCHLD stays ignored across exec. The system then discards the exit status of
  // finished children and waiting for one ends in an error, which is easily mistaken for a failed
  // command.
  s.options.ignoreChildSignal = true;
  expectOutput(s.install(), unzipLines(s.dir) + startedLines());
  expectInstalled(s, standardInstall(s.dir));
}

// Runs that complete, with what the node gets for each.
TEST(Install, CompletesWithTheValuesItRead) {
  struct Case {
    const char* name;
    const char* configMore;  // after "Password"
    // nullptr keeps the key file that the fixture wrote.
    const char* keyBytes;
    const char* bootnodes;  // nullptr: no bootnodes entry
    // Set together with a null bootnodes, so that the archive does not hold a file and a directory
    // of the same name.
    bool bootnodesIsDirectory;
    const char* port;
    const char* wsport;
    const char* address;
    const char* boot;
    const char* bootJson;
  };
  // The bootnode rows pin one rule: the first line feed is dropped and later ones stay. So "x\n"
  // gives "x", "a\nb\n" gives "ab\n", and "\na\n" loses its leading one and gives "a\n". Carriage
  // returns are not touched. Absent and empty ports both give the defaults.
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
    Release s;
    if (c.keyBytes) s.writeKey(c.keyBytes);
    // configMore is pasted in behind an existing entry, so a value that is not empty must begin
    // with a comma.
    s.writeConfig(releaseConfig(s.dir, s.key, c.configMore));
    std::vector<ZipBuildEntry> entries = releaseEntries(fileBytes(standInNodePath()), c.bootnodes);
    if (c.bootnodesIsDirectory) entries.push_back(zipDirectory("bootnodes/"));
    s.writeArchive(entries);

    // The names whose unpacking is reported, in archive order. The directory entry "bootnodes/"
    // adds no line of its own.
    std::vector<std::string> names = {"go-pilvax", "go-pilvaxRestart-mac", "pilvax.json"};
    if (c.bootnodes) names.push_back("bootnodes");
    std::vector<std::string> lines = unzipLines(s.dir, names);
    // A missing list fails at opening and gives both lines. A directory in its place opens but
    // cannot be read, so it gives the second line alone. Neither stops the run: the node is
    // started with an empty list.
    if (!c.bootnodes && !c.bootnodesIsDirectory) lines.push_back("open bootnodes error");
    if (!c.bootnodes) lines.push_back("get bootnodes error");
    lines.push_back(std::string("bootnodes:  ") + c.boot);
    lines.push_back("Installed and started successfully");
    expectOutput(s.install(), lines);
    // The values are matched to Installed's fields by position and are all strings, so two swapped
    // ones would still compile.
    expectInstalled(s, {s.dir, c.port, c.wsport, c.address, c.boot, c.bootJson});
  }
}

TEST(Install, ReplacesAnEarlierInstallationWithoutFollowingItsLinks) {
  Release s;
  const std::string outside = s.t / "outside/";
  ::mkdir(outside.c_str(), 0755);
  writeTestFile(outside + "keep", "precious");
  ::mkdir(s.dir.c_str(), 0755);
  ::mkdir((s.dir + "chainNode").c_str(), 0755);
  ::mkdir((s.dir + "chainNode/keystore").c_str(), 0755);
  writeTestFile(s.dir + "chainNode/keystore/privateKey", "{\"address\":\"old\"}");
  writeTestFile(s.dir + "chainNode/stale", "old block");
  writeTestFile(s.dir + "startupParameter", "old");
  ASSERT_EQ(::symlink(outside.c_str(), (s.dir + "chainNode/linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "keep").c_str(), (s.dir + "chainNode/linked-file").c_str()), 0);
  const auto outsideBefore = treeSnapshot(outside);

  expectOutput(s.install(), unzipLines(s.dir) + startedLines());
  EXPECT_FALSE(testPathExists(s.dir + "chainNode/stale"));
  EXPECT_FALSE(testPathExists(s.dir + "chainNode/linked-dir"));
  EXPECT_FALSE(testPathExists(s.dir + "chainNode/linked-file"));
  EXPECT_EQ(treeSnapshot(outside), outsideBefore);
  expectInstalled(s, standardInstall(s.dir));
}

// A folder for PATH holding links to the named real tools, plus any scripts.
std::string toolFolder(const Release& s, const std::vector<std::string>& tools,
                       const std::map<std::string, std::string>& scripts = {}) {
  // The folder becomes the installer's whole PATH, so a tool not listed cannot be found. Call this
  // once for a Release, as a second call would find its links already there. A name belongs in
  // tools or in scripts, not in both, because its link already stands when the script is written.
  const std::string bin = s.t / "bin/";
  ::mkdir(bin.c_str(), 0755);
  for (const std::string& tool : tools) {
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(::symlink(toolPath(tool).c_str(), (bin + tool).c_str()), 0);
  }
  for (const auto& [name, text] : scripts) writeTestFile(bin + name, text, 0755);
  return bin.substr(0, bin.size() - 1);
}

// A chmod that does its work, then removes the installed key file or puts a
// directory in its place.
std::string spoilingChmod(bool directory) {
  // The tools are written with their full paths because the PATH this script runs under holds
  // nothing but cp and chmod. "$2" is the file in "chmod MODE FILE".
  std::string spoil = toolPath("rm") + " -f \"$2\"";
  if (directory) spoil += " && " + toolPath("mkdir") + " \"$2\"";
  // The real chmod runs first and its failure is passed on. The case then picks out the key file
  // alone, so the earlier chmod calls on the node and the restarter behave normally and the run
  // gets as far as the key.
  return "#!/bin/sh\n" + toolPath("chmod") + " \"$@\" || exit 1\ncase \"$2\" in\n*/privateKey) " +
         spoil + ";;\nesac\n";
}

// A node whose init run succeeds and then does `then` (its own path is $0).
std::string scriptNode(const std::string& then) {
  // In the init run the arguments are "init", the pilvax.json path, "--datadir" and the data
  // directory, which makes the last one $4. The keystore folder is made here because the installer
  // copies the key into it afterwards.
  return "#!/bin/sh\nmkdir -p \"$4/keystore\" || exit 1\n" + then + "\n";
}

// Each stop, and each line that does not stop the run, of the failure table.
TEST(Install, ReportsEachFailureAndStopsWhereItMust) {
  struct Case {
    const char* name;
    std::function<void(Release&)> setup;
    std::function<std::vector<std::string>(const Release&)> lines;
    std::function<void(const Release&)> check;
  };
  const std::vector<Case> cases = {
      {"archive missing from the working directory",
       [](Release& s) { ::unlink((s.folder + kReleaseZip).c_str()); },
       [](const Release&) { return std::vector<std::string>{"authorization failure"}; },
       [](const Release& s) {
         EXPECT_EQ(treeSnapshot(s.dir), (std::map<std::string, std::string>{
                                        {"", "dir 0755"}, {"/password", "file 0600 pass word"}}));
       }},
      {"no cp on PATH",
       [](Release& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(s, {"chmod"});
       },
       [](const Release&) { return std::vector<std::string>{"authorization failure"}; },
       [](const Release& s) { EXPECT_FALSE(testPathExists(s.dir + kReleaseZip)); }},
      {"no chmod on PATH",
       [](Release& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(s, {"cp"});
       },
       [](const Release& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"authorization failure"};
       },
       [](const Release& s) { EXPECT_EQ(testFileMode(s.dir + "go-pilvax"), 0644); }},
      {"archive without the node",
       [](Release& s) {
         auto entries = releaseEntries();
         entries.erase(entries.begin());
         s.writeArchive(entries);
       },
       [](const Release& s) {
         return unzipLines(s.dir, {"go-pilvaxRestart-mac", "pilvax.json", "bootnodes"}) +
                std::vector<std::string>{"authorization failure"};
       },
       [](const Release& s) { EXPECT_EQ(testFileMode(s.dir + "go-pilvaxRestart-mac"), 0644); }},
      {"archive without the restarter",
       [](Release& s) {
         auto entries = releaseEntries();
         entries.erase(entries.begin() + 1);
         s.writeArchive(entries);
       },
       [](const Release& s) {
         return unzipLines(s.dir, {"go-pilvax", "pilvax.json", "bootnodes"}) +
                std::vector<std::string>{"authorization failure"};
       },
       [](const Release& s) { EXPECT_FALSE(testPathExists(s.dir + "chainNode")); }},
      {"dir without its trailing slash",
       [](Release& s) { s.configure(s.t / "node"); },
       [](const Release& s) {
         return std::vector<std::string>{
             s.t / "nodego-pilvaxInstall-mac.zip",
             "open " + s.t / "nodego-pilvaxInstall-mac.zip" + ": no such file or directory",
             "authorization failure"};
       },
       [](const Release& s) {
         EXPECT_EQ(readTestFile(s.t / "nodepassword"), "pass word");
         EXPECT_TRUE(testPathExists(s.dir + kReleaseZip));
       }},
      {"init fails", [](Release& s) { s.options.extraEnv.push_back(std::string(kInitExitEnv) + "=1"); },
       [](const Release& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"build chainNode failure"};
       },
       [](const Release& s) {
         EXPECT_FALSE(testPathExists(s.dir + "chainNode/keystore/privateKey"));
       }},
      {"key file missing", [](Release& s) { s.configure(s.dir, s.t / "missing.json"); },
       [](const Release& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"open " + s.t / "missing.json" +
                                                                 ": no such file or directory",
                                                             "copy keystore error"};
       },
       [](const Release& s) {
         EXPECT_TRUE(testPathExists(s.dir + "chainNode/keystore"));
         EXPECT_FALSE(testPathExists(s.dir + "chainNode/keystore/privateKey"));
       }},
      {"chmod of the installed key file fails",
       [](Release& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(
             s, {"cp"},
             {{"chmod", "#!/bin/sh\ncase \"$2\" in\n*/privateKey) exit 1;;\nesac\nexec " +
                            toolPath("chmod") + " \"$@\"\n"}});
       },
       [](const Release& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"authorization failure"};
       },
       [](const Release& s) {
         EXPECT_EQ(testFileMode(s.dir + "chainNode/keystore/privateKey"), 0600);
         EXPECT_FALSE(testPathExists(s.dir + "startupParameter"));
       }},
      {"installed key file gone before it is read",
       [](Release& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(s, {"cp"}, {{"chmod", spoilingChmod(false)}});
       },
       [](const Release& s) {
         return unzipLines(s.dir) +
                std::vector<std::string>{"open " + s.dir +
                                             "chainNode/keystore/privateKey: no such file or "
                                             "directory",
                                         "read privateKey error"};
       },
       [](const Release& s) { EXPECT_FALSE(testPathExists(s.dir + "startupParameter")); }},
      {"installed key file unreadable",
       [](Release& s) {
         s.options.replacePath = true;
         s.options.path = toolFolder(s, {"cp"}, {{"chmod", spoilingChmod(true)}});
       },
       [](const Release& s) {
         return unzipLines(s.dir) +
                std::vector<std::string>{"read privateKey error", "get account Adderss error"};
       },
       [](const Release& s) { EXPECT_FALSE(testPathExists(s.dir + "startupParameter")); }},
      // The address is read before the bootnode list: no bootnodes line
      // comes before the run stops.
      {"key without an address, archive without bootnodes",
       [](Release& s) {
         s.writeKey("{\"id\":\"x\"}");
         auto entries = releaseEntries();
         entries.pop_back();
         s.writeArchive(entries);
       },
       [](const Release& s) {
         return unzipLines(s.dir, {"go-pilvax", "go-pilvaxRestart-mac", "pilvax.json"}) +
                std::vector<std::string>{"get account Adderss error"};
       },
       [](const Release& s) { EXPECT_FALSE(testPathExists(s.dir + "startupParameter")); }},
      {"startupParameter unwritable",
       [](Release& s) {
         s.writeArchive(releaseEntries(scriptNode("mkdir \"${4%chainNode}startupParameter\"")));
       },
       [](const Release& s) {
         return unzipLines(s.dir) + std::vector<std::string>{"parameterJson write failed"};
       },
       [](const Release&) {}},
      {"mkdir fails on a dangling link in the way",
       [](Release& s) {
         ASSERT_EQ(::symlink((s.t / "nowhere").c_str(), (s.t / "dangling").c_str()), 0);
         s.configure(s.t / "dangling/node/");
       },
       [](const Release&) { return std::vector<std::string>{"mkdir error!"}; },
       [](const Release& s) { EXPECT_FALSE(testPathExists(s.t / "nowhere")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release s;
    c.setup(s);
    expectOutput(s.install(), c.lines(s));
    c.check(s);
    EXPECT_FALSE(testPathExists(s.record)) << "the node was started";
  }
}

TEST(Install, KeyFilesWithoutAUsableAddressStopTheRun) {
  // The last key has two addresses: the later one counts, and it is not a string. Broken JSON, an
  // empty file and an address of the wrong type all end in the same line.
  const char* const keys[] = {
      "{\"id\":\"x\",\"version\":3}", "not json",           "",
      "{\"address\":null}",           "{\"address\":\"\"}", "{\"address\":7}",
      "{\"address\":[\"00aa\"]}",    "{\"address\":\"00aa\",\"address\":true}"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    Release s;
    s.writeKey(key);
    expectOutput(s.install(),
                 unzipLines(s.dir) + std::vector<std::string>{"get account Adderss error"});
    // The address is read from the installed copy, so the key is already in place when the run
    // stops.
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
  // The first node is replaced by renaming a new file over it, so the shell still running the old
  // script does not have its text changed under it. The new one is executable but has neither a
  // program header nor a "#!" line, which the system refuses to run.
  const Case cases[] = {
      {"printf 'not a program\\n' >\"$0.new\" && chmod 755 \"$0.new\" && mv \"$0.new\" \"$0\"",
       "exec format error"},
      {"rm \"$0\"", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Release s;
    s.writeArchive(releaseEntries(scriptNode(c.then)));
    expectOutput(s.install(),
                 unzipLines(s.dir) + std::vector<std::string>{
                                         std::string("bootnodes:  ") + kReleaseBootnodes,
                                         "fork/exec " + s.dir + "go-pilvax: " + c.description});
    // startupParameter is written before the start is tried and stays when that fails.
    EXPECT_EQ(readTestFile(s.dir + "startupParameter"),
              startupJson(s.dir, kReleaseAddress, kReleaseBootnodes, kReleasePort, kReleaseWsport));
  }
}

// Archives made by other archivers, each holding a shell script for the
// node that writes down its arguments beside itself.
TEST(Install, InstallsFromArchivesMadeByOtherArchivers) {
  std::string boot = readTestFile(fixturePath("src/bootnodes"));
  // The same rule as in the installer: the first line feed goes. The fixture must contain one,
  // since erase throws when find comes back empty-handed.
  boot.erase(boot.find('\n'), 1);
  for (const FixtureArchive& fixture : fixtureArchives()) {
    SCOPED_TRACE(fixture.file);
    Release s;
    // Whatever the fixture is called, it has to lie in the release folder under the one name the
    // installer looks for.
    writeTestFile(s.folder + kReleaseZip, readTestFile(fixturePath(fixture.file)));
    expectOutput(s.install(), unzipLines(s.dir, kFixtureFiles) +
                                  std::vector<std::string>{"bootnodes:  " + boot,
                                                           "Installed and started successfully"});
    EXPECT_EQ(readTestFile(s.dir + "go-pilvax.init"),
              joinLines({"init", s.dir + "pilvax.json", "--datadir", s.dir + "chainNode"}));
    std::vector<std::string> started = nodeVector(s.dir, kReleasePort, kReleaseWsport, kReleaseAddress, boot);
    started.erase(started.begin());  // the script records its arguments, not its own path
    EXPECT_EQ(readTestFile(s.dir + "go-pilvax.run"), joinLines(started));
    EXPECT_EQ(readTestFile(s.dir + "chainNode/keystore/privateKey"), s.keyBytes);
    // Archivers on macOS may add this folder for file attributes; it must not be unpacked.
    EXPECT_FALSE(testPathExists(s.dir + "__MACOSX"));
  }
}

std::string notAFullPath(const std::string& dir) {
  return "get dir error![refusing to install into " + dir +
         ": it is not a full path; write the full path, starting with \"/\"]";
}

// Stops up to the directory check leave everything as it was.
TEST(Install, StopsBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::function<void(Release&)> setup;
    std::function<std::string(const Release&)> line;
  };
  const std::vector<Case> cases = {
      {"no config", [](Release& s) { ::unlink((s.folder + "config").c_str()); },
       [](const Release&) { return std::string("config parameters cannot be empty"); }},
      {"no password",
       [](Release& s) {
         s.writeConfig("{\"dir\":\"" + s.dir + "\",\"privatekey\":\"" + s.key + "\"}");
       },
       [](const Release&) { return std::string("config parameters cannot be empty"); }},
      {"a plain file where dir should be",
       [](Release& s) {
         // The loop below has already made dir as a directory, so it must go before a file can
         // take its name. The configured path keeps its trailing slash, and stat on a plain file
         // written that way reports "not a directory".
         removeTreeForTest(s.t / "node");
         writeTestFile(s.t / "node", "not a directory");
       },
       [](const Release& s) { return "get dir error![stat " + s.dir + ": not a directory]"; }},
      {"a NUL byte in dir",
       [](Release& s) { s.configure(s.t / "node\\u0000x/"); },
       [](const Release& s) {
         // The length is given because a plain literal would end at the NUL: four letters, the NUL
         // and "x/" make 7. The config holds it as a JSON escape, and the message repeats the
         // decoded byte.
         return "get dir error![stat " + s.t / std::string("node\0x/", 7) + ": invalid argument]";
       }},
      {"a NUL byte in the key file's path",
       [](Release& s) { s.configure(s.dir, s.key + "\\u0000x"); },
       [](const Release& s) {
         // The key's path is checked in the same step as dir, hence the same opening words.
         return "get dir error![stat " + s.key + std::string("\0x", 2) + ": invalid argument]";
       }},
      {"the working directory as dir", [](Release& s) { s.configure(s.folder); },
       [](const Release& s) {
         return "get dir error![refusing to remove " + s.folder +
                ": it holds the working directory]";
       }},
      // Relative to wherever the installer happens to be started: never
      // guessed at. A leading "-" would also reach cp and chmod as an option.
      {"a relative dir", [](Release& s) { s.configure("node/"); },
       [](const Release&) { return notAFullPath("node/"); }},
      {"a relative dir that looks like an option", [](Release& s) { s.configure("-node/"); },
       [](const Release&) { return notAFullPath("-node/"); }},
      {"the working directory by a relative name", [](Release& s) { s.configure("./"); },
       [](const Release&) { return notAFullPath("./"); }},
      {"a parent of the working directory as dir",
       [](Release& s) { s.configure(s.t.path()); },
       [](const Release& s) {
         return "get dir error![refusing to remove " + s.t.path() +
                ": it holds the working directory]";
       }},
      {"dir holding the key file",
       [](Release& s) {
         ::mkdir((s.t / "k").c_str(), 0755);
         // Removing dir would delete this key before it could be copied.
         writeTestFile(s.t / "k/key.json", s.keyBytes);
         s.configure(s.t / "k/", s.t / "k/key.json");
       },
       [](const Release& s) {
         return "get dir error![refusing to remove " + s.t / "k/" + ": the key file's path " +
                s.t / "k/key.json" + " lies inside it]";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release s;
    // An earlier installation that must survive the refusals.
    ::mkdir(s.dir.c_str(), 0755);
    writeTestFile(s.dir + "startupParameter", "earlier");
    c.setup(s);
    // Taken after setup, so that the case's own changes do not count, and over the whole temporary
    // tree, so that a change beside dir shows as well.
    const auto before = treeSnapshot(s.t.path());
    expectOutput(s.install(), {c.line(s)});
    EXPECT_EQ(treeSnapshot(s.t.path()), before);
  }
}

// Removal that fails goes on to make the directory; here the password's
// place is then taken by what could not be removed.
TEST(Install, GoesOnAfterAFailedRemoval) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up files nobody cannot remove";
  Release s;
  ::mkdir(s.dir.c_str(), 0755);
  ::mkdir((s.dir + "chainNode").c_str(), 0755);
  writeTestFile(s.dir + "chainNode/kept", "x");
  ASSERT_EQ(::chown(s.dir.c_str(), kNobody, kNobody), 0);
  // The key must be readable to that user: it is judged before the removal.
  ASSERT_EQ(::chown(s.key.c_str(), kNobody, kNobody), 0);
  s.options.dropToUid = kNobody;
  // The node's init cannot write into root's chainNode.
  expectOutput(s.install(), std::vector<std::string>{"Remove pilvaxNetwork error!"} +
                                unzipLines(s.dir) +
                                std::vector<std::string>{"build chainNode failure"});
  EXPECT_EQ(readTestFile(s.dir + "chainNode/kept"), "x");
}

}  // namespace
