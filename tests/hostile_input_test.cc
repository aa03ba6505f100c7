// The built installer on inputs made to hurt it: huge or absurdly nested
// configurations, garbage, a key "file" that is a directory or a FIFO, and
// archives with a hundred thousand entries, shared data, lying sizes and
// names no archiver would write. Each run ends in its lines, status 0.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sys_file.h"
#include "install/zip_format.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "release/zip_writer.h"

namespace {

// A run on hostile input still ends in its lines with status 0.
RunResult run(const Release& rel) {
  RunResult r = rel.install();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.err, "");
  return r;
}

// The lines of a complete installation, with `extracted` after the
// archive's path and before the release's own entries.
std::vector<std::string> success(const Release& rel,
                                 const std::vector<std::string>& extracted = {}) {
  return installerLines(std::vector<std::string>{rel.dir + kReleaseZip} + extracted +
                        unzipEntryLines() + startedLines());
}

// `first` goes ahead of the members, so decoding has to get past it.
std::string configFor(const Release& rel, const std::string& keyPath,
                      const std::string& first = "") {
  return releaseConfig(rel.dir, keyPath, "", first);
}

// The release's own entries after `ahead`.
std::vector<ZipBuildEntry> aheadOfRelease(std::vector<ZipBuildEntry> ahead) {
  std::vector<ZipBuildEntry> release = releaseEntries();
  ahead.insert(ahead.end(), release.begin(), release.end());
  return ahead;
}

TEST(HostileConfig, EndsInItsLines) {
  const size_t kMillion = 1000000;
  struct Case {
    const char* what;
    std::function<std::string(const Release&)> config;
    bool installs;  // else "config parameters cannot be empty"
  };
  const Case cases[] = {
      {"a document just within the size limit",
       [](const Release& r) {
         const size_t padding = static_cast<size_t>(kSmallFileLimit) - 1024;
         return configFor(r, r.key, "\"padding\":\"" + std::string(padding, 'p') + "\",");
       },
       true},
      // Taken for a mistake and not read at all.
      {"100 MB document",
       [](const Release& r) {
         return configFor(r, r.key, "\"padding\":\"" + std::string(100u << 20, 'p') + "\",");
       },
       false},
      {"a million nested arrays in an unknown member",
       [&](const Release& r) {
         return configFor(
             r, r.key, "\"x\":" + std::string(kMillion, '[') + std::string(kMillion, ']') + ",");
       },
       true},
      {"a million nested arrays as the document",
       [&](const Release&) { return std::string(kMillion, '[') + std::string(kMillion, ']'); },
       false},
      {"a million unclosed arrays",
       [&](const Release& r) { return configFor(r, r.key, "\"x\":" + std::string(kMillion, '[')); },
       false},
      {"binary garbage",
       [](const Release&) {
         std::string bytes(64 * 1024, '\0');
         uint32_t x = 2463534242u;  // xorshift: the same garbage on every run
         for (char& c : bytes) {
           x ^= x << 13;
           x ^= x >> 17;
           x ^= x << 5;
           c = static_cast<char>(x & 0xff);
         }
         return bytes;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release rel;
    rel.writeConfig(c.config(rel));
    RunResult r = run(rel);
    if (c.installs) {
      EXPECT_EQ(outputLines(r.out), success(rel));
      EXPECT_TRUE(testPathExists(rel.record));
    } else {
      EXPECT_EQ(outputLines(r.out),
                (std::vector<std::string>{"Please wait while installing",
                                          "config parameters cannot be empty"}));
      EXPECT_FALSE(testPathExists(rel.dir));
    }
  }
}

// Opens the FIFO for writing once, if the run is still going after a long
// while: a reader stuck on it is set free, and the test learns it was stuck.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string path) : path_(std::move(path)), thread_([this] { watch(); }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool rescued() const { return rescued_; }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) return;
    // Succeeds only while someone holds the FIFO open for reading.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      rescued_ = true;
      ::close(fd);
    }
  }

  std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> rescued_{false};
  std::thread thread_;
};

// A config larger than memory reads as unreadable, not as a crash.
TEST(HostileConfig, LargerThanMemoryEndsInItsLine) {
#ifdef __APPLE__
  GTEST_SKIP() << "macOS does not enforce RLIMIT_AS, so the limit would test nothing";
#endif
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer needs more address space";
  Release rel;
  rel.writeConfig("");
  ASSERT_EQ(::truncate((rel.folder + "config").c_str(), off_t{2} << 30), 0);
  rel.options.addressSpaceMb = 256;
  RunResult r = run(rel);
  EXPECT_EQ(r.out, "Please wait while installing\nconfig parameters cannot be empty\n");
}

// Names that step into a folder and back hundreds of times over cost memory
// by their length, not by the steps' shapes, and the installation ends in
// its usual lines within a small address space.
TEST(HostileArchive, StepsBackInNamesStayWithinMemory) {
  Release rel;
  std::string steps;  // within the system's path limit, with the folder in front
  while (steps.size() < 3400) steps += "b/../";
  std::vector<ZipBuildEntry> entries = {zipDirectory("b/")};
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    entries.push_back(zipDirectory("d" + std::to_string(i) + "/../" + steps + "e/"));
  }
  for (int i = 0; i < 20; ++i) {
    const std::string name = "d" + std::to_string(i) + "/../" + steps + "f" + std::to_string(i);
    entries.push_back(zipStoredFile(name, "f"));
    lines.push_back("unzip:  " + name);
  }
  rel.writeConfig(configFor(rel, rel.key));
  rel.writeArchive(aheadOfRelease(entries));
  // The lines are checked everywhere, the limit only where it holds: not
  // on macOS, and not under the sanitizer, which needs more address space.
#ifndef __APPLE__
  if (!underAddressSanitizer()) rel.options.addressSpaceMb = 256;
#endif
  RunResult r = run(rel);
  EXPECT_EQ(outputLines(r.out), success(rel, lines));
  EXPECT_TRUE(testPathExists(rel.dir + "d499/"));
  EXPECT_EQ(readTestFile(rel.dir + "f19"), "f");
}

// Memory that runs out within a step ends the run in that step's line with
// status 0, never in a crash: a 50 MB installation path is more than
// either program can decode and hold within 128 MB of address space.
TEST(HostileConfig, MemoryRunningOutEndsInTheStepsLine) {
#ifdef __APPLE__
  GTEST_SKIP() << "macOS does not enforce an address-space limit";
#endif
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer needs more address space";
  const std::string longDir = "/" + std::string(50u << 20, 'a') + "/";
  struct Case {
    const char* program;
    const char* file;
    std::string json;
    std::string out;
  };
  const Case cases[] = {
      {INSTALLER_PATH, "config",
       "{\"dir\":\"" + longDir + "\",\"privatekey\":\"k\",\"Password\":\"p\"}",
       "Please wait while installing\nconfig parameters cannot be empty\n"},
      {RESTARTER_PATH, "startupParameter",
       "{\"dir\":\"" + longDir +
           "\",\"chainNode\":\"c\",\"address\":\"a\",\"bootnodes\":\"b\",\"port\":\"1\","
           "\"wsport\":\"2\"}",
       "Startup parameters cannot be empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir t;
    writeTestFile(t / c.file, c.json);
    RunOptions options;
    options.cwd = t.path();
    options.addressSpaceMb = 128;
    RunResult r = runProgram(c.program, options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

// A FIFO named config must not hold up the installer waiting for a writer.
TEST(HostileConfig, FifoReadsAsEmpty) {
  Release rel;
  ASSERT_EQ(::unlink((rel.folder + "config").c_str()), 0);
  ASSERT_EQ(::mkfifo((rel.folder + "config").c_str(), 0644), 0);
  RunResult r = run(rel);
  EXPECT_EQ(r.out, "Please wait while installing\nconfig parameters cannot be empty\n");
}

TEST(HostileKeyFile, DirectoryOrFifoEndsTheInstallation) {
  struct Case {
    const char* what;
    bool fifo;
  };
  for (const Case& c : {Case{"a directory", false}, Case{"a FIFO", true}}) {
    SCOPED_TRACE(c.what);
    Release rel;
    const std::string key = rel.t / "keyfile";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(key.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::mkdir(key.c_str(), 0755), 0);
    }
    rel.writeConfig(configFor(rel, key));
    RunResult r;
    {
      FifoWatchdog watchdog(key);
      r = run(rel);
      EXPECT_FALSE(watchdog.rescued()) << "the installer hung on the key file";
    }
    std::vector<std::string> expected = installerLines(unzipLines(rel.dir));
    // Only a regular file has an end to copy up to: a FIFO is refused at once.
    expected.push_back(c.fifo ? "open " + key + ": invalid argument"
                              : "read " + key + ": is a directory");
    expected.push_back("copy keystore error");
    EXPECT_EQ(outputLines(r.out), expected);
    EXPECT_FALSE(testPathExists(rel.record)) << "the node must not start";
  }
}

std::string sharedName(size_t i) {
  std::string digits = std::to_string(i);
  return "o" + std::string(3 - digits.size(), '0') + digits;
}

// One deflated stream named by `count` directory records, each with a name
// of its own ("o000", "o001", ...), ahead of the release's entries.
std::vector<ZipBuildEntry> overlappingArchive(const std::string& data, size_t count) {
  std::vector<ZipBuildEntry> entries = {zipFile(sharedName(0), data)};
  for (size_t i = 1; i < count; ++i) {
    ZipBuildEntry copy = zipFile(sharedName(i), data);
    copy.localOffset = 0;
    entries.push_back(copy);
  }
  return aheadOfRelease(entries);
}

TEST(HostileArchive, EndsInItsLinesAndStaysInside) {
  struct Case {
    const char* what;
    std::function<std::vector<ZipBuildEntry>()> archive;
    std::function<std::vector<std::string>(const Release&)> lines;  // before the release's
    std::function<void(const Release&)> check;
  };
  const size_t kEntries = 100000;
  const size_t kShared = 200;
  const std::string shared(64 * 1024, 's');
  const std::string longComponent(300, 'c');
  std::string tooLongPath;  // longer than any system takes
  for (int i = 0; i < 2100; ++i) tooLongPath += "d/";
  tooLongPath += "f";
  std::string deepDirectory;  // deep, but within even macOS's path limit
  for (int i = 0; i < 400; ++i) deepDirectory += "e/";

  const Case cases[] = {
      {"a hundred thousand entries",
       [&] {
         std::vector<ZipBuildEntry> entries(kEntries, zipStoredFile("pad", ""));
         return aheadOfRelease(entries);
       },
       [&](const Release&) { return std::vector<std::string>(kEntries, "unzip:  pad"); },
       [](const Release& r) { EXPECT_EQ(readTestFile(r.dir + "pad"), ""); }},
      // Each would otherwise write the whole stream again.
      {"one stream named by many entries", [&] { return overlappingArchive(shared, kShared); },
       [&](const Release&) {
         return std::vector<std::string>(kShared, "zip: not a valid zip file");
       },
       [&](const Release& r) {
         EXPECT_FALSE(testPathExists(r.dir + "o000"));
         EXPECT_FALSE(testPathExists(r.dir + "o199"));
       }},
      // Each would otherwise copy the rest of the archive.
      {"stored entries declaring 2^62 bytes",
       [&] {
         std::vector<ZipBuildEntry> entries;
         for (const char* name : {"h1", "h2", "h3"}) {
           ZipBuildEntry huge = zipStoredFile(name, "tiny");
           huge.compressedSize = huge.uncompressedSize = uint64_t{1} << 62;
           entries.push_back(huge);
         }
         return aheadOfRelease(entries);
       },
       [](const Release&) { return std::vector<std::string>(3, "zip: not a valid zip file"); },
       [](const Release& r) { EXPECT_FALSE(testPathExists(r.dir + "h1")); }},
      {"sizes that lie",
       [&] {
         ZipBuildEntry huge = zipStoredFile("huge", "tiny");
         huge.uncompressedSize = 0xfffffffeu;
         ZipBuildEntry huge64 = zipStoredFile("huge64", "tiny");
         huge64.zip64 = true;
         huge64.uncompressedSize = uint64_t{1} << 40;
         // Ten megabytes of zeros, deflated, claiming a thousand bytes.
         ZipBuildEntry bomb = zipFile("bomb", std::string(10u << 20, '\0'));
         bomb.uncompressedSize = 1000;
         std::vector<ZipBuildEntry> entries = {huge, huge64, bomb};
         return aheadOfRelease(entries);
       },
       [](const Release&) {
         return std::vector<std::string>{"unzip:  huge",   "zip: checksum error",
                                         "unzip:  huge64", "zip: checksum error",
                                         "unzip:  bomb",   "zip: checksum error"};
       },
       [](const Release& r) {
         // What the records claim is never left behind half-written.
         for (const char* name : {"huge", "huge64", "bomb"}) {
           EXPECT_FALSE(testPathExists(r.dir + name)) << name;
         }
       }},
      {"names no archiver writes",
       [&] {
         std::vector<ZipBuildEntry> entries = {
             zipStoredFile(std::string("nul\0name", 8), "n"),
             zipStoredFile("..\\evil", "b"),
             zipStoredFile("../escape", "e"),
             zipStoredFile(longComponent, "l"),
             zipStoredFile(tooLongPath, "p"),
             zipDirectory(deepDirectory),
         };
         return aheadOfRelease(entries);
       },
       [&](const Release& r) {
         const std::string nul("nul\0name", 8);
         return std::vector<std::string>{
             "unzip:  " + nul,
             "open " + r.dir + nul + ": invalid argument",
             "unzip:  ..\\evil",
             "unzip:  " + longComponent,
             "open " + r.dir + longComponent + ": file name too long",
             "unzip:  " + tooLongPath,
             "open " + r.dir + tooLongPath + ": file name too long",
         };
       },
       [&](const Release& r) {
         EXPECT_TRUE(testPathExists(r.dir + deepDirectory));
         EXPECT_EQ(readTestFile(r.dir + "..\\evil"), "b");
         EXPECT_FALSE(testPathExists(r.t / "escape"));
         EXPECT_FALSE(testPathExists(r.dir + "nul"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release rel;
    rel.writeConfig(configFor(rel, rel.key));
    rel.writeArchive(c.archive());
    RunResult r = run(rel);
    EXPECT_EQ(outputLines(r.out), success(rel, c.lines(rel)));
    c.check(rel);
  }
}

}  // namespace
