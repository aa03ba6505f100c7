// The built installer against what stands below its directory: files the
// archive or the node's init put there are written over only as new files,
// and no name below the directory is followed through a link.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/sys_file.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace {

const std::string kPrivateKey = "chainNode/keystore/privateKey";

// A node whose runs make the data folder as the real one does, then, in
// the init run only, do `then` ($4 is the data folder).
std::string initThen(const std::string& then) {
  return "#!/bin/sh\nmkdir -p \"$4/keystore\" || exit 1\n[ \"$1\" = init ] || exit 0\n" + then +
         "\n";
}

std::string ownLines(const Release& rel, const std::vector<std::string>& after) {
  return installerOutput(unzipLines(rel.dir) + after);
}

// Another process opened the archive's placeholder for the key before the
// copy, as another user could have: it must read the placeholder still.
TEST(RootedDirInstall, APlaceholderHeldOpenNeverSeesTheKey) {
  Release rel;
  const std::string ready = rel.t / "ready";
  const std::string go = rel.t / "go";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The init run says when the placeholder is there, then waits for the
  // test to hold it.
  std::vector<ZipBuildEntry> entries =
      releaseEntries(initThen("echo ready >'" + ready + "' && read x <'" + go + "'"));
  entries.push_back(zipDirectory("chainNode/"));
  entries.push_back(zipDirectory("chainNode/keystore/"));
  entries.push_back(zipStoredFile(kPrivateKey, "placeholder"));
  rel.writeArchive(entries);

  StartedProgram installer;
  ASSERT_TRUE(startProgram(installerPath(), rel.runOptions(), installer));
  // Should the init run never come, both ends are let go and the test fails.
  Watchdog watchdog(60, [&] {
    ::kill(installer.pid, SIGKILL);
    Fd release;
    (void)openFile(ready, O_RDWR, 0, release);
    (void)openFile(go, O_RDWR, 0, release);
  });
  Fd readyEnd;
  std::string said;
  ASSERT_EQ(openFile(ready, O_RDONLY, 0, readyEnd), 0);
  ASSERT_EQ(readToEnd(readyEnd.get(), said), 0);
  Fd held;
  ASSERT_EQ(openFile(rel.dir + kPrivateKey, O_RDONLY, 0, held), 0);
  Fd goEnd;
  ASSERT_EQ(openFile(go, O_WRONLY, 0, goEnd), 0);
  ASSERT_EQ(writeAll(goEnd.get(), "go\n", 3), 0);
  goEnd.reset();
  RunResult r = collectOutput(installer);
  EXPECT_FALSE(watchdog.cancel()) << "the init run never said the placeholder was there";

  EXPECT_EQ(r.out, ownLines(rel, std::vector<std::string>{"unzip:  " + kPrivateKey} +
                                     startedLines()));
  std::string seen;
  ASSERT_EQ(readToEnd(held.get(), seen), 0);
  EXPECT_EQ(seen, "placeholder");
  EXPECT_EQ(readTestFile(rel.dir + kPrivateKey), rel.keyBytes);
  EXPECT_EQ(testFileMode(rel.dir + kPrivateKey), 0600);
}

// What the node's init leaves at a name the installer then writes or reads
// is never followed when it is a link: the step stops, or reads nothing,
// as it would on an open error.
TEST(RootedDirInstall, LinksTheInitRunLeavesAreNotFollowed) {
  const std::string loop = systemDescription(ELOOP);
  struct Case {
    const char* name;
    const char* then;  // with {o} for a folder, {v} for a file, both outside dir
    std::function<std::vector<std::string>(const Release&)> lines;  // after the extraction's
  };
  const Case cases[] = {
      {"chainNode a link to another folder",
       "rm -r \"$4\" && mkdir -p '{o}keystore' && ln -s '{o}' \"$4\"",
       [&](const Release& rel) {
         return std::vector<std::string>{"open " + rel.dir + kPrivateKey + ": " + loop,
                                         "copy keystore error"};
       }},
      {"keystore a link to another folder",
       "rm -r \"$4/keystore\" && mkdir -p '{o}' && ln -s '{o}' \"$4/keystore\"",
       [&](const Release& rel) {
         return std::vector<std::string>{"open " + rel.dir + kPrivateKey + ": " + loop,
                                         "copy keystore error"};
       }},
      {"privateKey a link to another file", "ln -s '{v}' \"$4/keystore/privateKey\"",
       [&](const Release& rel) {
         return std::vector<std::string>{"open " + rel.dir + kPrivateKey + ": " + loop,
                                         "copy keystore error"};
       }},
      // Another user could put a link there before the key goes in.
      {"chainNode writable by every user", "chmod 777 \"$4\"",
       [](const Release& rel) {
         return std::vector<std::string>{
             "open " + rel.dir + kPrivateKey + ": " + systemDescription(EACCES),
             "copy keystore error"};
       }},
      {"startupParameter a link to another file", "ln -s '{v}' \"${4%chainNode}startupParameter\"",
       [](const Release&) { return std::vector<std::string>{"parameterJson write failed"}; }},
      // Its bytes would otherwise reach the node's command line.
      {"bootnodes a link to another file",
       "rm \"${4%chainNode}bootnodes\" && ln -s '{v}' \"${4%chainNode}bootnodes\"",
       [](const Release&) {
         return std::vector<std::string>{"open bootnodes error", "get bootnodes error",
                                         "bootnodes:  ", "Installed and started successfully"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release rel;
    const std::string outside = rel.t / "outside/";
    const std::string victim = rel.t / "victim";
    writeTestFile(victim, "the victim's");
    std::string then = c.then;
    for (size_t at; (at = then.find("{o}")) != std::string::npos;) then.replace(at, 3, outside);
    for (size_t at; (at = then.find("{v}")) != std::string::npos;) then.replace(at, 3, victim);
    rel.writeArchive(releaseEntries(initThen(then)));
    const RunResult r = rel.install();
    EXPECT_EQ(r.out, ownLines(rel, c.lines(rel)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readTestFile(victim), "the victim's");
    EXPECT_FALSE(testPathExists(outside + "keystore/privateKey"));
    EXPECT_FALSE(testPathExists(outside + "privateKey"));
  }
}

}  // namespace
