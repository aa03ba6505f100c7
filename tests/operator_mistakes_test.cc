// The built programs given what operators give them by mistake: arguments,
// which neither program ignores since every install deletes a directory, a
// config that is no small regular file, a permissive umask.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/sys_file.h"
#include "tests/support/node_record.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/run_with_args.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace {

struct Program {
  const char* name;
  const std::string& (*path)();
  const char* options;  // as the usage line lists them
  const char* takes;    // as a refusal says what it takes
};
const Program kPrograms[] = {
    {"go-pilvaxInstall-mac", installerPath, "[--help | --version]", "none"},
    {"go-pilvaxRestart-mac", restarterPath, "[--foreground | --help | --version]",
     "only --foreground"}};

// A release folder as the operator left it, which also holds what a
// restart reads, so that either program would act if it ignored its
// arguments: the installer remakes dir, the restarter starts the node.
struct Scene {
  Release rel;
  TempDir scripts;  // runWithArgs' own, outside the watched tree

  Scene() {
    writeTestFile(rel.folder + "startupParameter",
                  startupJson(rel.dir, kReleaseAddress, kReleaseBootnodes, kReleasePort,
                              kReleaseWsport));
    ::mkdir(rel.dir.c_str(), 0755);
    writeTestFile(rel.dir + "go-pilvax", fileBytes(standInNodePath()), 0755);
    writeTestFile(rel.dir + "password", kReleasePassword, 0600);
  }

  RunResult run(const Program& program, const std::vector<std::string>& args) {
    return runWithArgs(scripts.path(), program.path(), args, rel.runOptions());
  }
};

TEST(Arguments, HelpAndVersionAnswerAndTouchNothing) {
  std::string versions[2];
  for (size_t i = 0; i < 2; ++i) {
    const Program& program = kPrograms[i];
    for (const char* arg : {"--help", "-h", "--version"}) {
      SCOPED_TRACE(std::string(program.name) + " " + arg);
      Scene scene;
      const auto before = treeSnapshot(scene.rel.t.path());
      RunResult r = scene.run(program, {arg});
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(treeSnapshot(scene.rel.t.path()), before);
      if (std::string(arg) == "--version") {
        const std::regex line(std::string(program.name) + " [0-9]+\\.[0-9]+\\.[0-9]+\n");
        EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
        versions[i] = r.out.substr(r.out.find(' '));
        continue;
      }
      const std::vector<std::string> lines = outputLines(r.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], "Usage: " + std::string(program.name) + " " + program.options);
      EXPECT_NE(r.out.find("deletes"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\"dir\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("docs/operators.md"), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(versions[0], versions[1]);
}

TEST(Arguments, AnythingElseIsRefusedOnOneLineAndTouchesNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* named;  // as the line shows it
  };
  const Case cases[] = {
      {{"--force"}, "\"--force\""},
      {{"-"}, "\"-\""},
      {{""}, "\"\""},
      {{"--HELP"}, "\"--HELP\""},
      {{"config"}, "\"config\""},
      {{"--help", "now"}, "\"now\""},
      {{"now", "--help"}, "\"now\""},
      {{"--version", "--help"}, "\"--help\""},
      {{"--foreground", "--foreground"}, "\"--foreground\""},
      {{"--help", "--foreground"}, "\"--foreground\""},
      // It stays one line, and a terminal is not sent control codes.
      {{"a\nb\x1b[2J\"\\"}, "\"a\\x0ab\\x1b[2J\\x22\\x5c\""},
  };
  for (const Program& program : kPrograms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program.name) + " " + c.named);
      Scene scene;
      const auto before = treeSnapshot(scene.rel.t.path());
      RunResult r = scene.run(program, c.args);
      EXPECT_EQ(r.exitStatus, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string(program.name) + ": unexpected argument " + c.named +
                           " (it takes " + program.takes + "; see " + program.name + " --help)\n");
      EXPECT_EQ(treeSnapshot(scene.rel.t.path()), before);
    }
  }
}

// Not read without end, nor read at all: a device, a pipe, a file far
// longer than any config (here a good one behind 8 MiB of spaces). Each
// stops at the first check, before dir is touched.
TEST(ConfigFile, NoSmallRegularFileIsRefused) {
  struct Case {
    const char* what;
    std::function<void(Release&, const std::string& at)> make;
  };
  const Case cases[] = {
      {"a link to /dev/zero",
       [](Release& rel, const std::string& at) {
         ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0);
         // Should it be read after all, it runs out of memory, not the machine's.
         if (!underAddressSanitizer()) rel.options.addressSpaceMb = 1024;
       }},
      {"a link to standard input, a pipe holding a good config",
       [](Release& rel, const std::string& at) {
         ASSERT_EQ(::symlink("/dev/stdin", at.c_str()), 0);
         rel.options.stdinData = releaseConfig(rel.dir, rel.key);
       }},
      {"a good config past the size limit",
       [](Release& rel, const std::string&) {
         rel.writeConfig(std::string(static_cast<size_t>(kSmallFileLimit), ' ') +
                         releaseConfig(rel.dir, rel.key));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release rel;
    const std::string at = rel.folder + "config";
    ASSERT_EQ(::unlink(at.c_str()), 0);
    c.make(rel, at);
    StartedProgram installer;
    ASSERT_TRUE(startProgram(installerPath(), rel.runOptions(), installer));
    Watchdog watchdog(20, [&] { ::kill(installer.pid, SIGKILL); });
    RunResult r = collectOutput(installer);
    EXPECT_FALSE(watchdog.cancel()) << "still reading";
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(outputLines(r.out), installerLines({"config parameters cannot be empty"}));
    EXPECT_FALSE(testPathExists(rel.dir));
  }
}

// The key file and the archive's bootnode list are copied and read up to
// the size limit only: past it, the key is not copied at all (a wrong path
// must not fill the disk) and the list is empty.
TEST(InstalledFiles, KeyAndBootnodesPastTheLimitAreNotRead) {
  const std::string past(static_cast<size_t>(kSmallFileLimit) + 1, ' ');
  {
    SCOPED_TRACE("a key file with a good address, then spaces past the limit");
    Release rel;
    rel.writeKey(rel.keyBytes + past);
    const RunResult r = rel.install();
    const std::vector<std::string> lines = {"read " + rel.key + ": file too large",
                                            "copy keystore error"};
    EXPECT_EQ(outputLines(r.out), rel.head() + lines);
    EXPECT_FALSE(testPathExists(rel.dir + "chainNode/keystore/privateKey"));
    EXPECT_FALSE(testPathExists(rel.dir + "startupParameter"));
  }
  {
    SCOPED_TRACE("a bootnodes file past the limit");
    Release rel;
    std::vector<ZipBuildEntry> entries = releaseEntries();
    for (ZipBuildEntry& e : entries) {
      if (e.name == "bootnodes") e = zipFile("bootnodes", "enode://a@10.0.0.1:1\n" + past);
    }
    rel.writeArchive(entries);
    const RunResult r = rel.install();
    const std::vector<std::string> lines = {"get bootnodes error", "bootnodes:  ",
                                            "Installed and started successfully"};
    EXPECT_EQ(outputLines(r.out), rel.head() + lines);
  }
}

// A typo in privatekey once deleted a working installation: it was removed,
// the archive extracted and initialised, and only then did the copy fail.
// Over an earlier installation each of these mistakes now ends right after
// the first line with the line its later step prints, nothing removed;
// without one, the run keeps its order and lines.
TEST(NeededFiles, MistakesOverAnEarlierInstallationRemoveNothing) {
  struct Case {
    const char* what;
    std::function<void(Release&)> spoil;
    // {k} for the key's path, {d} for dir.
    std::vector<std::string> over;   // after the first line, over an earlier installation
    std::vector<std::string> fresh;  // after the extraction's lines, with no dir yet
    bool extracts;                   // whether the fresh run gets to the extraction
  };
  const Case cases[] = {
      {"a typo in the key's path",
       [](Release& rel) { rel.configure(rel.dir, rel.key + "x"); },
       {"open {k}x: no such file or directory", "copy keystore error"},
       {"open {k}x: no such file or directory", "copy keystore error"}, true},
      {"the key's path names a folder",
       [](Release& rel) {
         ::mkdir((rel.t / "keys").c_str(), 0755);
         rel.configure(rel.dir, rel.t / "keys");
       },
       {"read {t}keys: is a directory", "copy keystore error"},
       {"read {t}keys: is a directory", "copy keystore error"}, true},
      {"a key file past the size limit",
       [](Release& rel) {
         rel.writeKey(rel.keyBytes + std::string(static_cast<size_t>(kSmallFileLimit), ' '));
       },
       {"read {k}: file too large", "copy keystore error"},
       {"read {k}: file too large", "copy keystore error"}, true},
      {"the key's path names a file that is no key",
       [](Release& rel) { rel.writeKey("{\"crypto\":{}}"); },
       {"get account Adderss error"}, {"get account Adderss error"}, true},
      {"no archive in the run folder",
       [](Release& rel) { ASSERT_EQ(::unlink((rel.folder + kReleaseZip).c_str()), 0); },
       {"authorization failure"}, {"authorization failure"}, false},
      {"the archive is no ZIP",
       [](Release& rel) { writeTestFile(rel.folder + kReleaseZip, "<html>not found</html>"); },
       {"zip: not a valid zip file"},
       {"{d}go-pilvaxInstall-mac.zip", "zip: not a valid zip file", "authorization failure"},
       false},
      {"another archive under the archive's name, without the node",
       [](Release& rel) {
         rel.entries.erase(rel.entries.begin());  // go-pilvax
         rel.writeArchive();
       },
       {"authorization failure"},
       {"{d}go-pilvaxInstall-mac.zip", "unzip:  go-pilvaxRestart-mac", "unzip:  pilvax.json",
        "unzip:  bootnodes", "authorization failure"},
       false},
      // Its files would be named dir + NAME beside it: the archive is copied
      // into dir and then looked for beside it, so the run cannot succeed.
      {"dir without its trailing \"/\"",
       [](Release& rel) { rel.configure(rel.t / "node"); },
       {"authorization failure"},
       {"{t}nodego-pilvaxInstall-mac.zip",
        "open {t}nodego-pilvaxInstall-mac.zip: no such file or directory",
        "authorization failure"},
       false},
      // The archive's step comes first, and so does its line.
      {"both the archive and the key's path are wrong",
       [](Release& rel) {
         ASSERT_EQ(::unlink((rel.folder + kReleaseZip).c_str()), 0);
         rel.configure(rel.dir, rel.key + "x");
       },
       {"authorization failure"}, {"authorization failure"}, false},
  };
  for (const Case& c : cases) {
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (earlier ? ", over an earlier installation" : ""));
      Release rel;
      if (earlier) {
        ASSERT_EQ(outputLines(rel.install().out), rel.success());
      }
      c.spoil(rel);
      const auto before = treeSnapshot(rel.dir);
      const RunResult r = rel.install();
      EXPECT_EQ(r.exitStatus, 0);
      std::vector<std::string> lines;
      for (const std::string& line : earlier ? c.over : c.fresh) {
        std::string text = withDirFor(line, rel.dir);
        for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{k}", rel.key},
                                         {"{t}", rel.t.path()}}) {
          for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, path);
        }
        lines.push_back(text);
      }
      if (!earlier && c.extracts) lines = unzipLines(rel.dir) + lines;
      EXPECT_EQ(outputLines(r.out), installerLines(lines));
      if (earlier) {
        EXPECT_EQ(treeSnapshot(rel.dir), before);
      }
    }
  }
}

// Started from a shell whose umask lets every user write, the node the
// restarter starts gets what the installation's node got.
TEST(RestartUmask, RepeatsTheInstallationsStart) {
  Release rel;
  rel.options.umask = 0;
  RunResult installed = rel.install();
  ASSERT_EQ(outputLines(installed.out), rel.success());
  NodeRecord first;
  ASSERT_TRUE(readNodeRecord(rel.record, first));

  RunOptions restart;
  restart.cwd = rel.dir;
  restart.umask = 0;
  restart.extraEnv = {std::string(kNodeRecordEnv) + "=" + rel.t / "restart-record"};
  RunResult again = runProgram(rel.dir + "go-pilvaxRestart-mac", restart);
  EXPECT_EQ(again.out, "successful startup\n");
  NodeRecord second;
  ASSERT_TRUE(readNodeRecord(rel.t / "restart-record", second));
  EXPECT_EQ(first.umask, 022);
  EXPECT_EQ(second.umask, first.umask);
}

}  // namespace
