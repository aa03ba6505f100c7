// The built installer when the machine misbehaves under it: a full disk, a
// read-only parent, an unreadable key, an archive that disappears, a closed
// or stalled standard output, a file-size limit, a node still
// running from the last installation. Every run must end with its lines and
// status 0, and leave the user's own files (config, the archive, the key
// file) as they were.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/sys_file.h"
#include "tests/support/node_record.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fault_shim_env.h"
#include "tests/support/watchdog.h"
#include "release/zip_writer.h"

namespace {

// The installer runs with the shim and its variables (NAME=VALUE).
void preloadShim(Release& rel, std::initializer_list<std::string> variables) {
  for (const std::string& v : faultShimEnv()) rel.options.extraEnv.push_back(v);
  rel.options.extraEnv.insert(rel.options.extraEnv.end(), variables);
}

// The installer's writes to files whose path holds `path` fail with
// ENOSPC once `after` bytes are written.
void fillDiskAfter(Release& rel, const std::string& after, const std::string& path) {
  preloadShim(rel, {"FAULT_ENOSPC_AFTER=" + after, "FAULT_ENOSPC_PATH=" + path});
}

// Empty files after the usual entries, each with its progress line.
void addFiles(Release& rel, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    rel.entries.push_back(zipStoredFile("line-" + std::to_string(100000 + i), ""));
  }
  rel.writeArchive();
}

// The user's own files: config, the archive, the key file.
void expectUserFilesKept(const Release& rel) {
  EXPECT_EQ(readTestFile(rel.folder + "config"), rel.config);
  EXPECT_EQ(readTestFile(rel.folder + kReleaseZip), rel.archive);
  EXPECT_EQ(readTestFile(rel.key), rel.keyBytes);
}

void expectClean(const RunResult& r) {
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.err, "");
}

std::vector<std::string> with(std::vector<std::string> lines,
                              std::initializer_list<std::string> more) {
  lines.insert(lines.end(), more);
  return lines;
}

TEST(FullDisk, EachWriteThatFailsStopsWithItsLines) {
#ifndef __linux__
  GTEST_SKIP() << "the full-disk shim needs LD_PRELOAD";
#endif
  if (faultShimEnv().empty()) GTEST_SKIP() << "the full-disk shim was not built";
  struct Case {
    const char* what;
    const char* after;   // bytes the installer may still write
    const char* path;    // only files whose path holds this fill up
    bool nodeRemoved;    // the cut-short node is not left behind
    std::function<std::vector<std::string>(const Release&)> lines;
  };
  const Case cases[] = {
      {"password file", "0", "password", false,
       [](const Release&) {
         return std::vector<std::string>{"Please wait while installing", "Password write failed"};
       }},
      // Each cut-short file says so and is removed; the missing node then
      // fails its chmod.
      {"extraction", "1000", "", true,
       [](const Release& r) {
         std::vector<std::string> lines = r.head();
         for (const char* name :
              {"bootnodes", "pilvax.json", "go-pilvaxRestart-mac", "go-pilvax"}) {
           auto at = std::find(lines.begin(), lines.end(), std::string("unzip:  ") + name);
           lines.insert(at + 1, "write " + r.dir + name + ": no space left on device");
         }
         return with(lines, {"authorization failure"});
       }},
      {"key file copy", "3", "chainNode/keystore/privateKey", false,
       [](const Release& r) {
         return with(r.head(), {"write " + r.dir + "chainNode/keystore/privateKey" +
                                    ": no space left on device",
                                "copy keystore error"});
       }},
      {"startupParameter", "10", "startupParameter", false,
       [](const Release& r) { return with(r.head(), {"parameterJson write failed"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release rel;
    fillDiskAfter(rel, c.after, c.path);
    const std::vector<std::string> expected = c.lines(rel);

    RunResult r = rel.install();
    expectClean(r);
    EXPECT_EQ(outputLines(r.out), expected);
    expectUserFilesKept(rel);
    EXPECT_FALSE(testPathExists(rel.record)) << "the node must not start";
    if (c.nodeRemoved) {
      EXPECT_FALSE(testPathExists(rel.dir + "go-pilvax"));
    }
  }
}

// A file the extraction cut short must not pass for a complete one: it is
// reported and removed, so the step that reads it finds it missing.
TEST(FullDisk, CutShortExtractedFileIsReported) {
#ifndef __linux__
  GTEST_SKIP() << "the full-disk shim needs LD_PRELOAD";
#endif
  if (faultShimEnv().empty()) GTEST_SKIP() << "the full-disk shim was not built";
  Release rel;
  fillDiskAfter(rel, "5", "node/bootnodes");
  RunResult r = rel.install();
  expectClean(r);
  std::vector<std::string> lines = rel.head();
  lines.push_back("write " + rel.dir + "bootnodes: no space left on device");
  lines.push_back("open bootnodes error");
  lines.push_back("get bootnodes error");
  lines.push_back("bootnodes:  ");
  lines.push_back("Installed and started successfully");
  EXPECT_EQ(outputLines(r.out), lines);
  EXPECT_FALSE(testPathExists(rel.dir + "bootnodes"));
  expectUserFilesKept(rel);
}

// A file system that stores the data only at close (NFS, SMB) reports a
// failed write there: the file is that step's failure and is not left
// behind, empty, as if it had been written.
TEST(FailingClose, EachFileIsAFailedWrite) {
#ifndef __linux__
  GTEST_SKIP() << "the fault shim needs LD_PRELOAD";
#endif
  if (faultShimEnv().empty()) GTEST_SKIP() << "the fault shim was not built";
  struct Case {
    const char* file;  // below dir
    std::function<std::vector<std::string>(const Release&)> lines;
  };
  const Case cases[] = {
      {"password",
       [](const Release&) {
         return std::vector<std::string>{"Please wait while installing", "Password write failed"};
       }},
      {"bootnodes",
       [](const Release& r) {
         std::vector<std::string> lines = r.head();
         auto at = std::find(lines.begin(), lines.end(), "unzip:  bootnodes");
         lines.insert(at + 1, "write " + r.dir + "bootnodes: input/output error");
         return with(lines, {"open bootnodes error", "get bootnodes error", "bootnodes:  ",
                             "Installed and started successfully"});
       }},
      {"chainNode/keystore/privateKey",
       [](const Release& r) {
         return with(r.head(),
                     {"write " + r.dir + "chainNode/keystore/privateKey: input/output error",
                      "copy keystore error"});
       }},
      {"startupParameter",
       [](const Release& r) { return with(r.head(), {"parameterJson write failed"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Release rel;
    preloadShim(rel, {"FAULT_CLOSE_PATH=node/" + std::string(c.file)});
    RunResult r = rel.install();
    expectClean(r);
    EXPECT_EQ(outputLines(r.out), c.lines(rel));
    EXPECT_FALSE(testPathExists(rel.dir + c.file));
    expectUserFilesKept(rel);
  }
}

// A key file that grows while it is copied is stopped at the limit as one
// that was too large from the start: nothing is left under the key's name.
TEST(GrowingKey, CopyStopsAtTheLimit) {
#ifndef __linux__
  GTEST_SKIP() << "the fault shim needs LD_PRELOAD";
#endif
  if (faultShimEnv().empty()) GTEST_SKIP() << "the fault shim was not built";
  Release rel;
  const size_t limit = static_cast<size_t>(kSmallFileLimit);
  rel.writeKey(rel.keyBytes + std::string(limit - rel.keyBytes.size(), ' '));
  preloadShim(rel, {"FAULT_GROW_PATH=key.json", "FAULT_GROW_BY=65536"});
  RunResult r = rel.install();
  expectClean(r);
  EXPECT_EQ(outputLines(r.out),
            with(rel.head(), {"read " + rel.key + ": file too large", "copy keystore error"}));
  EXPECT_FALSE(testPathExists(rel.dir + "chainNode/keystore/privateKey"));
  struct stat st;
  ASSERT_EQ(::stat(rel.key.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), limit + 65536) << "the file did not grow";
}

TEST(Permissions, ReadOnlyParentOfTheInstallationDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  struct Case {
    const char* what;
    bool dirExists;
    std::vector<std::string> lines;  // after "Please wait while installing"
  };
  const Case cases[] = {
      {"no earlier installation", false, {"mkdir error!"}},
      // Root's directory may be used, but this user can neither empty it
      // nor write into it.
      {"an earlier installation", true, {"Remove pilvaxNetwork error!", "Password write failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release rel("locked/inst/");
    ::mkdir((rel.t / "locked").c_str(), 0755);  // root's, read-only to nobody
    const std::string old = rel.dir + "chainNode/old-file";
    if (c.dirExists) {
      ::mkdir(rel.dir.c_str(), 0755);
      ::mkdir((rel.dir + "chainNode").c_str(), 0755);
      writeTestFile(old, "earlier");
      writeTestFile(rel.dir + "password", "earlier");
    }
    // The key must be readable to that user: it is judged before the removal.
    ASSERT_EQ(::chown(rel.key.c_str(), kNobody, kNobody), 0);
    rel.options.dropToUid = kNobody;
    RunResult r = rel.install();
    expectClean(r);
    std::vector<std::string> expected = {"Please wait while installing"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(outputLines(r.out), expected);
    expectUserFilesKept(rel);
    EXPECT_EQ(testPathExists(rel.dir), c.dirExists);
    if (c.dirExists) {
      EXPECT_EQ(readTestFile(old), "earlier");
    }
  }
}

TEST(Permissions, UnreadableKeyFileStopsAtTheCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Release rel("own/inst/");
  const std::string own = rel.t / "own";
  ::mkdir(own.c_str(), 0755);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  rel.record = own + "/node.rec";  // the init run, as nobody, writes beside it
  rel.options.dropToUid = kNobody;

  RunResult r = rel.install();
  expectClean(r);
  EXPECT_EQ(outputLines(r.out),
            with(rel.head(), {"open " + rel.key + ": permission denied", "copy keystore error"}));
  expectUserFilesKept(rel);
  EXPECT_EQ(testFileMode(rel.key), 0600);
  EXPECT_FALSE(testPathExists(rel.record));
}

TEST(VanishingArchive, CopyRemovedBeforeExtraction) {
  Release rel;
  // A "cp" that does its job, then loses the copy; run without a shell, so
  // it needs its "#!" line.
  const std::string bin = rel.t / "bin/";
  ::mkdir(bin.c_str(), 0755);
  writeTestFile(bin + "cp",
                "#!/bin/sh\n" + toolPath("cp") + " \"$@\" || exit 1\nexec " + toolPath("rm") +
                    " -f -- \"$2$1\"\n",
                0755);
  ASSERT_EQ(::symlink(toolPath("chmod").c_str(), (bin + "chmod").c_str()), 0);
  rel.options.replacePath = true;
  rel.options.path = bin.substr(0, bin.size() - 1);

  RunResult r = rel.install();
  expectClean(r);
  EXPECT_EQ(outputLines(r.out),
            (std::vector<std::string>{"Please wait while installing", rel.dir + kReleaseZip,
                                      "open " + rel.dir + kReleaseZip + ": no such file or directory",
                                      "authorization failure"}));
  expectUserFilesKept(rel);
  EXPECT_FALSE(testPathExists(rel.record));
}

TEST(ClosedOutput, InstallationStillCompletesAndStartsTheNode) {
  // A broken pipe, and no descriptor 1 at all: files opened then must not
  // take its number and receive the progress lines.
  for (bool noDescriptor : {false, true}) {
    SCOPED_TRACE(noDescriptor ? "descriptor 1 closed" : "broken pipe");
    Release rel;
    rel.options.closedStdout = !noDescriptor;
    rel.options.noStdout = noDescriptor;
    RunResult r = rel.install();
    expectClean(r);
    expectUserFilesKept(rel);
    NodeRecord node;
    ASSERT_TRUE(readNodeRecord(rel.record, node)) << "the node was not started";
    ASSERT_FALSE(node.argv.empty());
    EXPECT_EQ(node.argv[0], rel.dir + "go-pilvax");
    EXPECT_EQ(readTestFile(rel.dir + "startupParameter"),
              startupJson(rel.dir, kReleaseAddress, kReleaseBootnodes, kReleasePort,
                          kReleaseWsport));
    EXPECT_EQ(readTestFile(rel.dir + "password"), kReleasePassword);
    EXPECT_EQ(readTestFile(rel.dir + "chainNode/keystore/privateKey"), rel.keyBytes);
    EXPECT_EQ(node.openFds, (std::vector<int>{0, 1, 2}));
  }
}

// Returns once the pipe is at least half full, by then the program has
// written a whole buffer of lines into it and met a full pipe, or once the
// program has ended. Nothing signals a filling pipe, hence the short naps.
void waitUntilPipeFills(StartedProgram& program) {
#ifdef F_GETPIPE_SZ
  const int capacity = ::fcntl(program.out.get(), F_GETPIPE_SZ);
#else
  const int capacity = 16 * 1024;
#endif
  for (int naps = 0; naps < 30000; ++naps) {
    int held = 0;
    if (::ioctl(program.out.get(), FIONREAD, &held) != 0 || held >= capacity / 2) return;
    if (::waitpid(program.pid, &program.status, WNOHANG) == program.pid) {
      program.reaped = true;
      return;
    }
    ::usleep(1000);
  }
}

TEST(StalledOutput, NonBlockingPipeWithAPausingReaderGetsEveryLine) {
  Release rel;
  // A line longer than the output buffer, yet short enough for one argument.
  const std::string list = "enode://" + std::string(100 * 1024, 'a') + "@10.0.0.1:30303";
  rel.entries[3].data = list + "\n";
  addFiles(rel, 6000);  // several pipes' worth of progress lines
  rel.options.nonBlockingStdout = true;
  StartedProgram installer;
  ASSERT_TRUE(startProgram(installerPath(), rel.runOptions(), installer));
  waitUntilPipeFills(installer);
  RunResult r = collectOutput(installer);
  expectClean(r);
  EXPECT_EQ(outputLines(r.out),
            with(rel.head(), {"bootnodes:  " + list, "Installed and started successfully"}));
  EXPECT_TRUE(testPathExists(rel.record)) << "the node was not started";
}

// Each program's writes past the limit fail with "file too large" and the
// run goes on; the limit's signal must not end it.
TEST(FileSizeLimit, ExtractedFilePastTheLimitIsReported) {
  Release rel;
  const size_t limit = rel.archive.size() + 64 * 1024;  // the archive's copy fits
  rel.entries.push_back(zipFile("big", std::string(2 * limit, '\0')));
  rel.writeArchive();
  ASSERT_LT(rel.archive.size(), limit);
  rel.options.fileSizeLimit = static_cast<long>(limit);

  RunResult r = rel.install();
  expectClean(r);
  EXPECT_EQ(outputLines(r.out),
            rel.head() + std::vector<std::string>{"write " + rel.dir + "big: file too large"} +
                startedLines());
  // Cut short, it is removed rather than left to pass for the whole file.
  EXPECT_FALSE(testPathExists(rel.dir + "big"));
  expectUserFilesKept(rel);
}

TEST(FileSizeLimit, OutputFilePastTheLimitIsDropped) {
  Release rel;
  const long limit = static_cast<long>(rel.archive.size()) + 64 * 1024;
  const std::string out = rel.t / "out";
  writeTestFile(out, "");
  ASSERT_EQ(::truncate(out.c_str(), limit), 0);
  rel.options.fileSizeLimit = limit;
  rel.options.stdoutFile = out;

  expectClean(rel.install());
  EXPECT_TRUE(testPathExists(rel.record)) << "the installer did not start the node";
  ASSERT_EQ(::unlink(rel.record.c_str()), 0);
  rel.options.cwd = rel.dir;
  expectClean(runProgram(rel.dir + "go-pilvaxRestart-mac", rel.runOptions()));
  EXPECT_TRUE(testPathExists(rel.record)) << "the restarter did not start the node";
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, limit);
}

// cp would wait for ever on a FIFO and copy a device without end; a link
// to a regular archive is copied as before.
TEST(NonRegularArchive, RefusedBeforeTheCopy) {
  struct Case {
    const char* what;
    std::function<void(const Release&, const std::string& at)> make;
    bool installs;
  };
  const Case cases[] = {
      {"FIFO",
       [](const Release&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       false},
      {"link to a device",
       [](const Release&, const std::string& at) {
         ASSERT_EQ(::symlink("/dev/null", at.c_str()), 0);
       },
       false},
      {"link to a regular archive",
       [](const Release& rel, const std::string& at) {
         const std::string real = rel.t / "real.zip";
         writeTestFile(real, rel.archive);
         ASSERT_EQ(::symlink(real.c_str(), at.c_str()), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release rel;
    const std::string at = rel.folder + kReleaseZip;
    ASSERT_EQ(::unlink(at.c_str()), 0);
    c.make(rel, at);
    // Should cp open the FIFO, this lets it go on, so that the test fails
    // instead of hanging.
    Watchdog watchdog(10, [&] {
      Fd writer;
      (void)openFile(at, O_WRONLY | O_NONBLOCK, 0, writer);
    });
    RunResult r = rel.install();
    EXPECT_FALSE(watchdog.cancel()) << "cp was left waiting on the archive";
    expectClean(r);
    if (c.installs) {
      EXPECT_EQ(outputLines(r.out), rel.success());
      continue;
    }
    EXPECT_EQ(outputLines(r.out),
              (std::vector<std::string>{"Please wait while installing", "authorization failure"}));
    EXPECT_EQ(readTestFile(rel.dir + "password"), kReleasePassword);
    EXPECT_FALSE(testPathExists(rel.dir + kReleaseZip));
    EXPECT_FALSE(testPathExists(rel.record));
    struct stat st;
    EXPECT_EQ(::lstat(at.c_str(), &st), 0);
  }
}

}  // namespace
