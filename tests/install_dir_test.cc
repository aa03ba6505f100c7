// The built installer where its directory is shared with other users, lies
// across mounts, is reached through ".." or a link, is left over from
// elsewhere or is not a full path: it deletes and writes only where it
// means to, and nothing it makes is writable by others.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "common/process.h"
#include "common/sys_file.h"
#include "release/zip_writer.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// The release with dir configured below T (with {d} for T).
struct Place : Release {
  void use(const std::string& installDir, const std::string& keyPath = "") {
    dir = installDir;
    configure(dir, keyPath.empty() ? key : keyPath);
  }
};

std::vector<std::string> lines(const std::vector<std::string>& after) {
  return installerLines(after);
}

void expectClean(const RunResult& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// Owned by whoever runs the test unless told: the cases that need no root run without it.
void makeDir(const std::string& path, mode_t mode, uid_t owner = ::geteuid(),
             gid_t group = ::getegid()) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
}

void makeLink(const std::string& target, const std::string& path, uid_t owner = ::geteuid(),
              gid_t group = ::getegid()) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
}

// An earlier installation with something in it: what lies in chainNode
// is the node's, whatever it is.
void makeOldInstallation(const std::string& dir, uid_t owner = ::geteuid(),
                         gid_t group = ::getegid()) {
  makeDir(dir, 0755, owner, group);
  writeTestFile(dir + "password", "earlier");
  makeDir(dir + "chainNode", 0755, owner, group);
  writeTestFile(dir + "chainNode/old", "earlier");
}

TEST(SharedParents, RefusesWhatAnotherUserCouldReplace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  struct Case {
    const char* name;
    std::function<void(const Place&)> setup;  // T/shared/ is sticky and everyone's
    const char* dir;                          // below T
    std::string reason;                       // with {d} for T's real path; empty: installs
  };
  // The tests run as root: "another user" was the operator running with sudo.
  const std::string nobodys = notTheRunners(kNobody, 0);
  const std::string shared = nobodys + ", inside the shared folder {d}/shared: run it without sudo";
  const Case cases[] = {
      {"another user's link to a victim's folder",
       [](const Place& s) {
         makeDir(s.t / "victim", 0755);
         makeOldInstallation(s.t / "victim/node/");
         makeLink(s.t / "victim", s.t / "shared/x", kNobody, kNobody);
       },
       "shared/x/node/",
       "{d}/shared/x" + shared},
      {"another user's folder in a shared folder",
       [](const Place& s) { makeDir(s.t / "shared/theirs", 0755, kNobody, kNobody); },
       "shared/theirs/node/",
       "{d}/shared/theirs" + shared},
      {"the directory itself another user's, in a shared folder",
       [](const Place& s) { makeOldInstallation(s.t / "shared/node/", kNobody, kNobody); },
       "shared/node/",
       "{d}/shared/node" + shared},
      {"a folder everyone may write without the sticky bit",
       [](const Place& s) { makeDir(s.t / "open", 0777); }, "open/deeper/node/",
       "{d}/open is writable by every user and not sticky"},
      // Its owner could swap the installation between the steps.
      {"another user's folder on the way, outside any shared folder",
       [](const Place& s) {
         makeDir(s.t / "theirs", 0755, kNobody, kNobody);
         makeDir(s.t / "theirs/x", 0755);
       },
       "theirs/x/node/",
       "{d}/theirs" + nobodys + ": run it as " + testUserName(kNobody) + ", without sudo"},
      {"root's link in a shared folder",
       [](const Place& s) {
         makeDir(s.t / "real", 0755);
         makeLink(s.t / "real", s.t / "shared/rootlink");
       },
       "shared/rootlink/node/", ""},
      // As /usr/local on a Mac: the user's own, group admin, mode 775.
      {"this user's folder, writable by its group",
       [](const Place& s) { makeDir(s.t / "local", 0775, 0, 80); }, "local/node/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place s;
    makeDir(s.t / "shared", 01777);
    c.setup(s);
    const std::string dir = s.t / c.dir;
    s.use(dir);
    RunResult r = s.install();
    expectClean(r);
    if (!c.reason.empty()) {
      const std::string reason = withDirFor(c.reason, resolvedPath(s.t.path()));
      EXPECT_EQ(outputLines(r.out),
                lines({"get dir error![refusing to install into " + dir + ": " + reason + "]"}));
      // Nothing written: an earlier installation there keeps its password.
      if (testPathExists(dir + "password")) {
        EXPECT_EQ(readTestFile(dir + "password"), "earlier");
      }
    } else {
      EXPECT_EQ(outputLines(r.out), s.success());
    }
    if (testPathExists(s.t / "victim")) {
      EXPECT_EQ(readTestFile(s.t / "victim/node/chainNode/old"), "earlier");
    }
  }
}

// Without its "/", dir's files are named dirpassword, dirgo-pilvax, ... in
// the folder that holds dir: that folder is judged as dir would be. In a
// shared one another user could have planted the archive that then runs.
TEST(SharedParents, FilesBesideADirWithoutItsSlashGoOnlyWhereOnlyTheUserWrites) {
  struct Case {
    const char* dir;  // below T; T/shared is sticky and everyone's
    bool plant;       // another user's archive waits at the glued name (needs root)
    bool installs;
  } cases[] = {
      {"shared/node", false, false},
      {"shared/node", true, false},
      {"shared/node/", false, true},
      {"home/node", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + (c.plant ? " with a planted archive" : ""));
    if (c.plant && ::geteuid() != 0) {
      std::printf("skipped without root: a planted archive\n");
      continue;
    }
    Place s;
    makeDir(s.t / "shared", 01777);
    makeDir(s.t / "home", 0755);
    const std::string dir = s.t / c.dir;
    const std::string planted = dir + kReleaseZip;
    if (c.plant) {
      writeTestFile(planted, "theirs");
      ASSERT_EQ(::lchown(planted.c_str(), kNobody, kNobody), 0);
    }
    s.use(dir);
    const auto before = treeSnapshot(s.t / "shared");
    RunResult r = s.install();
    expectClean(r);
    if (c.installs) {
      EXPECT_TRUE(testPathExists(dir + "password"));
      continue;
    }
    EXPECT_EQ(outputLines(r.out), lines({"mkdir error!"}));
    EXPECT_EQ(treeSnapshot(s.t / "shared"), before);
    EXPECT_FALSE(testPathExists(s.record + ".init"));
  }
}

// Another user, as a child process that repeats `act` as nobody until
// stopped.
class Attacker {
 public:
  explicit Attacker(const std::function<void()>& act) {
    if (::pipe(stop_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::close(stop_[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(1);
    }
    for (unsigned i = 0;; ++i) {
      act();
      pollfd p{stop_[0], POLLIN, 0};
      if (i % 64 == 0 && ::poll(&p, 1, 0) != 0) ::_exit(0);
    }
  }
  ~Attacker() { stop(); }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  bool started() const { return pid_ > 0; }
  // True when it ran as that user until told to stop.
  bool stop() {
    for (int& fd : stop_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    int status = 0;
    const bool ran = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ran;
  }

 private:
  int stop_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Another user who makes the installation directory a link to their own
// folder the moment the old one is gone gets nothing: the installer uses
// only a directory it made or found to be its own.
TEST(SharedParents, AttackerRacingTheRemovalGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as another user";
  Place s;
  makeDir(s.t / "shared", 01777);
  makeDir(s.t / "theirs", 0755, kNobody, kNobody);
  const std::string dir = s.t / "shared/node/";
  const std::string link = s.t / "shared/node";
  s.use(dir);

  const std::string target = s.t / "theirs";
  Attacker attacker([&] { (void)::symlink(target.c_str(), link.c_str()); });
  ASSERT_TRUE(attacker.started());

  int won = 0;
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(run);
    // A fresh earlier installation each time, whatever the attacker left.
    for (;;) {
      removeTreeForTest(link);
      if (::mkdir(dir.c_str(), 0755) == 0) break;
    }
    writeTestFile(dir + "password", "earlier");
    RunResult r = s.install();
    expectClean(r);
    // Their link met once the old directory is gone, as the directory or
    // as a component another user owns in the shared folder.
    const std::string theirs = "get dir error![refusing to install into " + dir + ": " + link +
                               notTheRunners(kNobody, 0) + ", inside the shared folder " +
                               s.t / "shared: run it without sudo]";
    if (outputLines(r.out) == lines({"mkdir error!"}) || outputLines(r.out) == lines({theirs})) {
      ++won;
    } else {
      EXPECT_EQ(outputLines(r.out), s.success());
    }
    EXPECT_EQ(::rmdir(target.c_str()), 0) << "the attacker's folder got something";
    makeDir(target, 0755, kNobody, kNobody);
  }
  EXPECT_TRUE(attacker.stop()) << "the attacker could not run";
  // Not asserted, as it depends on timing; shown so that a run that never
  // met the race is visible.
  std::printf("the attacker's link came first in %d of 30 runs\n", won);
}

// A folder on the way that is missing at the first look is made by the
// installer, unless another user puts one there first: here a link to their
// own folder, made and removed again and again. Nothing goes into theirs.
TEST(SharedParents, AttackerMakingAMissingParentGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as another user";
  Place s;
  makeDir(s.t / "shared", 01777);
  const std::string target = s.t / "theirs";
  makeDir(target, 0755, kNobody, kNobody);
  const std::string parent = s.t / "shared/x";
  const std::string dir = parent + "/node/";
  s.use(dir);

  Attacker attacker([&] {
    (void)::symlink(target.c_str(), parent.c_str());
    (void)::unlink(parent.c_str());
  });
  ASSERT_TRUE(attacker.started());

  int refused = 0;
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    removeTreeForTest(parent);  // the run before's, or the attacker's link
    RunResult r = s.install();
    expectClean(r);
    if (outputLines(r.out) != s.success()) ++refused;
    EXPECT_FALSE(testPathExists(target + "/node/password")) << "the run went into their folder";
    removeTreeForTest(target + "/node");
  }
  EXPECT_TRUE(attacker.stop()) << "the attacker could not run";
  // Not asserted, as it depends on timing.
  std::printf("the attacker's link was in the way in %d of 200 runs\n", refused);
}

TEST(Umask, NothingMadeIsWritableByOthers) {
  struct Case {
    mode_t umask;
    int dirMode;   // what the installer and the node's init make
    int fileMode;  // extracted, copied and written files
  } cases[] = {{0000, 0755, 0644}, {0077, 0700, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    Place s;
    const std::string dir = s.t / "new/parent/node/";
    s.use(dir);
    ::umask(c.umask);
    RunResult r = s.install();
    ::umask(022);
    expectClean(r);
    EXPECT_EQ(outputLines(r.out), s.success());
    for (const char* made : {"new", "new/parent", "new/parent/node", "new/parent/node/chainNode",
                             "new/parent/node/chainNode/keystore"}) {
      EXPECT_EQ(testFileMode(s.t / made), c.dirMode) << made;
    }
    for (const char* file :
         {"pilvax.json", "bootnodes", "go-pilvaxInstall-mac.zip", "startupParameter"}) {
      EXPECT_EQ(testFileMode(dir + file), c.fileMode) << file;
    }
    EXPECT_EQ(testFileMode(dir + "password"), 0600);
    EXPECT_EQ(testFileMode(dir + "chainNode/keystore/privateKey"), 0600);
    EXPECT_EQ(testFileMode(dir + "go-pilvax"), 0755);
  }
}

// A mount for one test, undone when the object goes (declare it after the
// folder it lies in). ok() is false when this system does not let us mount.
class TestMount {
 public:
  TestMount(const std::vector<std::string>& args, std::string at) : at_(std::move(at)) {
    std::vector<std::string> all = args;
    all.push_back(at_);
    ok_ = ::geteuid() == 0 && runQuietly("mount", all);
  }
  ~TestMount() {
    if (ok_ && !runQuietly("umount", {at_})) (void)runQuietly("umount", {"-l", at_});
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string at_;
  bool ok_ = false;
};

constexpr const char* kNoMount = "cannot mount here (needs root and a system that allows it)";

TEST(Mounts, RemovalLeavesOtherFileSystemsAndBoundFoldersWhole) {
  Place s;
  const std::string dir = s.t / "node/";
  makeOldInstallation(dir);
  makeDir(dir + "chainNode/tmpfs", 0755);
  makeDir(dir + "chainNode/bound", 0755);
  makeDir(s.t / "outside", 0755);
  writeTestFile(s.t / "outside/keep", "precious");
  // Root's and for root alone to write: left whole, it lets the run go on.
  TestMount tmpfs({"-t", "tmpfs", "-o", "mode=0755", "none"}, dir + "chainNode/tmpfs");
  TestMount bound({"--bind", s.t / "outside"}, dir + "chainNode/bound");
  if (!tmpfs.ok() || !bound.ok()) GTEST_SKIP() << kNoMount;
  // A folder bound from the same file system shares its device: only a
  // build that can tell a mount root (not the portable one) leaves it.
  if (!isMountRoot(AT_FDCWD, (dir + "chainNode/bound").c_str())) {
    ASSERT_TRUE(runQuietly("umount", {dir + "chainNode/bound"}));
  }
  writeTestFile(dir + "chainNode/tmpfs/keep", "on its own file system");
  s.use(dir);

  RunResult r = s.install();
  expectClean(r);
  EXPECT_EQ(outputLines(r.out),
            lines(std::vector<std::string>{"Remove pilvaxNetwork error!"} + unzipLines(dir) +
                  startedLines()));
  EXPECT_EQ(readTestFile(dir + "chainNode/tmpfs/keep"), "on its own file system");
  EXPECT_EQ(readTestFile(s.t / "outside/keep"), "precious");
  EXPECT_FALSE(testPathExists(dir + "chainNode/old"));
}

// dir is another name, by a bind mount, for a folder the run depends on.
TEST(Mounts, GuardKnowsABoundAliasForWhatItIs) {
  struct Case {
    const char* name;
    const char* source;  // below T, bound onto T/alias
    const char* key;     // below T
    const char* why;     // with {d} for T
  } cases[] = {
      {"the folder holding the run folder", "", "key.json", "it holds the working directory"},
      {"the folder holding the key file", "keys", "keys/key.json",
       "the key file's path {d}keys/key.json lies inside it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place s;
    makeDir(s.t / "keys", 0755);
    writeTestFile(s.t / "keys/key.json", "{\"address\":\"00aa11\"}");
    makeDir(s.t / "alias", 0755);
    TestMount alias({"--bind", s.t / c.source}, s.t / "alias");
    if (!alias.ok()) GTEST_SKIP() << kNoMount;
    const std::string dir = s.t / "alias/";
    s.use(dir, s.t / c.key);
    RunResult r = s.install();
    expectClean(r);
    EXPECT_EQ(outputLines(r.out), lines({"get dir error![refusing to remove " + dir + ": " +
                                         withDirFor(c.why, s.t.path()) + "]"}));
    EXPECT_TRUE(testPathExists(s.folder + "config"));
    EXPECT_TRUE(testPathExists(s.folder + kReleaseZip));
    EXPECT_TRUE(testPathExists(s.t / c.key));
  }
}

// A folder inside dir bound elsewhere, and the key or the run folder named
// through that other path: the removal knows them by identity and stops
// where it meets one.
TEST(Mounts, RemovalKeepsTheKeyAndTheRunFolderReachedThroughABoundAlias) {
  struct Case {
    const char* name;
    const char* inside;  // below dir, bound onto `outside`
    bool runFolder;      // the release folder is the alias, else T/keys
    const char* held;    // the refusal's end, {d} for T
  } cases[] = {
      {"the key file", "chainNode/keys", false, "{d}keys/key.json"},
      {"the run folder", "chainNode/run", true, "the working directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place s;
    const std::string dir = s.t / "node/";
    makeOldInstallation(dir);
    const std::string inside = dir + c.inside;
    makeDir(inside, 0755);
    std::string outside = s.t / "keys";
    if (c.runFolder) {
      outside = s.folder;
      for (const char* f : {"config", kReleaseZip}) {
        writeTestFile(inside + "/" + f, readTestFile(s.folder + f));
      }
    } else {
      makeDir(outside, 0755);
      writeTestFile(inside + "/key.json", s.keyBytes, 0600);
    }
    TestMount alias({"--bind", inside}, outside);
    if (!alias.ok()) GTEST_SKIP() << kNoMount;
    s.use(dir, c.runFolder ? s.key : s.t / "keys/key.json");
    RunResult r = s.install();
    expectClean(r);
    const std::string held = withDirFor(c.held, s.t.path());
    EXPECT_EQ(outputLines(r.out),
              lines({"get dir error![refusing to remove " + dir + ": it holds " + held + "]"}));
    if (c.runFolder) {
      EXPECT_TRUE(testPathExists(inside + "/config"));
      EXPECT_TRUE(testPathExists(inside + "/" + kReleaseZip));
    } else {
      EXPECT_EQ(readTestFile(inside + "/key.json"), s.keyBytes);
    }
  }
}

// Writers that keep putting files back in the old tree cannot hold the
// removal up: it ends, as a rule by giving up and saying so (a writer held
// back long enough by the scheduler lets it win), and the run goes on.
TEST(Removal, EndsWhileAWriterKeepsFillingTheOldTree) {
  Place s;
  const std::string dir = s.t / "node/";
  makeOldInstallation(dir);
  const std::string busy = dir + "chainNode/busy";
  makeDir(busy, 0755);
  s.use(dir);

  std::atomic<bool> done{false};
  auto writer = [&](char tag) {
    for (unsigned i = 0; !done; i = (i + 1) % 500) {
      const std::string name = busy + "/" + tag + std::to_string(i);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
      } else {
        ::mkdir(busy.c_str(), 0755);
      }
    }
  };
  std::thread first(writer, 'a');
  std::thread second(writer, 'b');
  RunResult r = s.install();
  done = true;
  first.join();
  second.join();

  expectClean(r);
  std::vector<std::string> got = outputLines(r.out);
  if (got.size() > 1 && got[1] == "Remove pilvaxNetwork error!") got.erase(got.begin() + 1);
  EXPECT_EQ(got, s.success());
}

// With "sub" missing, "sub/.." is the folder holding it only once the
// installer has made "sub": it must not install there.
TEST(DotDot, DirReachedThroughAFolderJustMadeIsCheckedBeforeWriting) {
  struct Case {
    const char* dir;  // {d} for the release folder, {t} for T
    const char* key;  // below T
    const char* why;
  } cases[] = {
      {"{d}sub/deeper/../../", "key.json", "it holds the working directory"},
      {"{t}keys/sub/../", "keys/key.json", "the key file's path {t}keys/key.json lies inside it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Place s;
    ::mkdir((s.t / "keys").c_str(), 0755);
    writeTestFile(s.t / "keys/key.json", "{\"address\":\"00aa11\"}");
    writeTestFile(s.folder + "password", "not to be truncated");
    writeTestFile(s.t / "keys/password", "not to be truncated");
    auto fill = [&](const char* text) {
      std::string out = withDirFor(text, s.folder);
      size_t at;
      while ((at = out.find("{t}")) != std::string::npos) out.replace(at, 3, s.t.path());
      return out;
    };
    const std::string dir = fill(c.dir);
    s.use(dir, s.t / c.key);
    RunResult r = s.install();
    expectClean(r);
    EXPECT_EQ(outputLines(r.out),
              lines({"get dir error![refusing to install into " + dir + ": " + fill(c.why) + "]"}));
    EXPECT_EQ(readTestFile(s.folder + "password"), "not to be truncated");
    EXPECT_EQ(readTestFile(s.t / "keys/password"), "not to be truncated");
    EXPECT_FALSE(testPathExists(s.folder + "sub/" + kReleaseZip));
  }
}

// A leftover directory that every user may write may hold anything
// another user put there: it is neither emptied nor used.
TEST(ExistingDir, OneEveryUserMayWriteIsNotUsed) {
  for (mode_t mode : {0777, 01777, 0773}) {
    SCOPED_TRACE(mode);
    Place s;
    makeOldInstallation(s.dir);
    ASSERT_EQ(::chmod(s.dir.c_str(), mode), 0);
    RunResult r = s.install();
    expectClean(r);
    EXPECT_EQ(outputLines(r.out), lines({"mkdir error!"}));
    EXPECT_EQ(readTestFile(s.dir + "password"), "earlier");
    EXPECT_TRUE(testPathExists(s.dir + "chainNode"));
    EXPECT_FALSE(testPathExists(s.dir + kReleaseZip));
  }
}

#if defined(__linux__)
// An access control list that names another user with write, which the
// mode bits show only as group write: true once the folder holds one.
bool letAnotherUserWrite(const std::string& folder) {
  const uint32_t other = ::geteuid() == kNobody ? kNobody - 1 : kNobody;
  const uint32_t noId = 0xffffffff;
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  // Owner, the other user, owning group, mask, others; in the order the
  // system keeps them.
  const Entry entries[] = {{0x01, 7, noId}, {0x02, 7, other}, {0x04, 5, noId},
                           {0x10, 7, noId}, {0x20, 5, noId}};
  std::string blob;
  auto put = [&blob](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return ::setxattr(folder.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

// Another user whom such a list lets write where dir is, or into dir, could
// swap dir between the steps and have the later chmod and runs go through
// their links and programs.
TEST(SharedParents, AFolderAnAccessListLetsAnotherUserWriteIsNotUsed) {
  Place s;
  makeDir(s.t / "acl", 0755);
  if (!letAnotherUserWrite(s.t / "acl")) GTEST_SKIP() << "no access control lists here";
  Fd probe;
  ASSERT_EQ(openFile(s.t / "acl", O_RDONLY | O_DIRECTORY, 0, probe), 0);
  if (!aclLetsOthersWrite(probe.get())) GTEST_SKIP() << "this build does not read them";
  {
    SCOPED_TRACE("in the folder that holds dir");
    const std::string dir = s.t / "acl/node/";
    s.use(dir);
    RunResult r = s.install();
    expectClean(r);
    EXPECT_EQ(outputLines(r.out),
              lines({"get dir error![refusing to install into " + dir + ": " +
                     resolvedPath(s.t / "acl") +
                     " lets other users write into it through an access control list and is "
                     "not sticky]"}));
    EXPECT_FALSE(testPathExists(dir));
  }
  {
    SCOPED_TRACE("on an earlier installation");
    const std::string dir = s.t / "node/";
    makeOldInstallation(dir);
    ASSERT_TRUE(letAnotherUserWrite(dir));
    s.use(dir);
    RunResult r = s.install();
    expectClean(r);
    EXPECT_EQ(outputLines(r.out), lines({"mkdir error!"}));
    EXPECT_EQ(readTestFile(dir + "password"), "earlier");
    EXPECT_FALSE(testPathExists(dir + kReleaseZip));
  }
}
#endif

// As /usr/local/pilvax made by an admin as root:admin 775 for the admin
// users, in a folder they cannot write: what is in it goes, and the run
// installs into it.
TEST(ExistingDir, RootsDirectoryForTheUsersGroupIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root's directory for another user";
  Place s;
  ASSERT_EQ(::chown(s.t.path().c_str(), kNobody, kNobody), 0);  // for the node's record
  ASSERT_EQ(::chown(s.key.c_str(), kNobody, kNobody), 0);
  makeDir(s.t / "local", 0755, 0, 0);
  const std::string dir = s.t / "local/pilvax/";
  makeDir(dir, 0775, 0, kNobody);
  writeTestFile(dir + "password", "earlier");
  makeDir(dir + "chainNode", 0755, kNobody, kNobody);
  writeTestFile(dir + "chainNode/old", "earlier");
  ASSERT_EQ(::lchown((dir + "password").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::lchown((dir + "chainNode/old").c_str(), kNobody, kNobody), 0);
  s.use(dir);
  s.options.dropToUid = kNobody;
  RunResult r = s.install();
  expectClean(r);
  EXPECT_EQ(outputLines(r.out), s.success());
  EXPECT_FALSE(testPathExists(dir + "chainNode/old"));
  EXPECT_EQ(readTestFile(dir + "password"), kReleasePassword);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

// ~/pilvax-node as a link to a folder on a bigger disk: the old installation
// there goes, the new one is made there, and the link stays; what is shown
// and recorded names dir as configured.
TEST(LinkedDir, TheUsersLinkIsUsedAsTheDirectoryItLeadsTo) {
  Place s;
  makeDir(s.t / "disk", 0755);
  const std::string target = s.t / "disk/node/";
  makeOldInstallation(target);
  const std::string link = s.t / "pilvax-node";
  makeLink(s.t / "disk/node", link);
  s.use(link + "/");
  RunResult r = s.install();
  expectClean(r);
  EXPECT_EQ(outputLines(r.out), s.success());
  EXPECT_FALSE(testPathExists(target + "chainNode/old"));
  EXPECT_EQ(readTestFile(target + "password"), kReleasePassword);
  EXPECT_EQ(readTestFile(target + "startupParameter"),
            startupJson(s.dir, kReleaseAddress, kReleaseBootnodes, kReleasePort, kReleaseWsport));
  EXPECT_EQ(testFileMode(target + "chainNode/keystore/privateKey"), 0600);
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
}

TEST(LinkedDir, ALinkThatLeadsNowhereOrIsAnotherUsersIsRefused) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const Place&)> setup;  // T/home is the user's, T/shared is sticky
    const char* dir;                          // below T
    std::string line;                         // {d} for T
  };
  const Case cases[] = {
      {"a dangling link", false,
       [](const Place& s) { makeLink(s.t / "nowhere/node", s.t / "home/node"); }, "home/node/",
       "mkdir error!"},
      {"a link to a link that leads nowhere", false,
       [](const Place& s) {
         makeLink(s.t / "home/gone", s.t / "home/node");
         makeLink("missing", s.t / "home/gone");
       },
       "home/node/", "mkdir error!"},
      {"another user's link in a shared folder", true,
       [](const Place& s) { makeLink(s.t / "mine", s.t / "shared/node", kNobody, kNobody); },
       "shared/node/",
       "get dir error![refusing to install into {d}shared/node/: {d}shared/node" +
           notTheRunners(kNobody, 0) + ", inside the shared folder {d}shared: run it without sudo]"},
      // Only root can have put it there; still not the user's to follow.
      {"another user's link in the user's folder", true,
       [](const Place& s) { makeLink(s.t / "mine", s.t / "home/node", kNobody, kNobody); },
       "home/node/", "mkdir error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped without root: %s\n", c.name);
      continue;
    }
    Place s;
    makeDir(s.t / "home", 0755);
    makeDir(s.t / "shared", 01777);
    makeOldInstallation(s.t / "mine/");  // where another user's link leads
    c.setup(s);
    s.use(s.t / c.dir);
    const auto before = treeSnapshot(s.t / "mine");
    RunResult r = s.install();
    expectClean(r);
    EXPECT_EQ(outputLines(r.out), lines({withDirFor(c.line, s.t.path())}));
    EXPECT_FALSE(testPathExists(s.t / "nowhere"));
    EXPECT_FALSE(testPathExists(s.t / "home/missing"));
    EXPECT_EQ(treeSnapshot(s.t / "mine"), before);
  }
}

// "dir":"/home/u2/" once removed a home folder that held a note named
// "password": a directory is removed only when every entry at its top is
// one an installation leaves, of the kind it leaves.
TEST(ExistingDir, OnlyWhatAnInstallationLeavesIsRemoved) {
  auto file = [](const std::string& path) { writeTestFile(path, "mine"); };
  auto folder = [](const std::string& path) { makeDir(path, 0755); };
  // The earlier copy of an archive whose next release lost "legacy.dylib".
  auto earlierCopy = [](const std::string& dir) {
    writeTestFile(dir + kReleaseZip, buildZip({zipFile("legacy.dylib", "old")}));
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    const char* why;  // "": removed and installed
  };
  const Case cases[] = {
      {"a home folder with a note named password",
       [&](const std::string& d) {
         file(d + "password");
         folder(d + "Documents");
         file(d + "Documents/thesis.txt");
         file(d + ".DS_Store");
       },
       "it holds Documents, which no installation leaves"},
      {"a link named chainNode",
       [&](const std::string& d) { ASSERT_EQ(::symlink("/", (d + "chainNode").c_str()), 0); },
       "chainNode is a symbolic link"},
      {"a FIFO named password",
       [&](const std::string& d) { ASSERT_EQ(::mkfifo((d + "password").c_str(), 0600), 0); },
       "password is a FIFO"},
      {"a folder named password", [&](const std::string& d) { folder(d + "password"); },
       "password is a directory"},
      {"a folder named .DS_Store holding files",
       [&](const std::string& d) {
         file(d + "startupParameter");
         folder(d + ".DS_Store");
         file(d + ".DS_Store/mine");
       },
       ".DS_Store is a directory"},
      {"the archive of a run without the trailing slash",
       [&](const std::string& d) { earlierCopy(d); },
       "it holds other files and is not an earlier installation"},
      {"a name neither archive puts there",
       [&](const std::string& d) {
         file(d + "password");
         file(d + "legacy.dylib");
       },
       "it holds legacy.dylib, which no installation leaves"},
      {"empty but for Finder's file", [&](const std::string& d) { file(d + ".DS_Store"); }, ""},
      {"an upgrade whose archive lost a file",
       [&](const std::string& d) {
         file(d + "password");
         earlierCopy(d);
         file(d + "legacy.dylib");
       },
       ""},
      {"an earlier installation of this archive",
       [&](const std::string& d) {
         file(d + "startupParameter");
         file(d + "go-pilvax");
         folder(d + "chainNode");
         ASSERT_EQ(::symlink("/", (d + "chainNode/anything").c_str()), 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place s;
    makeDir(s.dir, 0755);
    c.setup(s.dir);
    const auto before = treeSnapshot(s.t.path());
    RunResult r = s.install();
    expectClean(r);
    if (*c.why) {
      EXPECT_EQ(outputLines(r.out),
                lines({"get dir error![refusing to remove " + s.dir + ": " + c.why + "]"}));
      EXPECT_EQ(treeSnapshot(s.t.path()), before);
    } else {
      EXPECT_EQ(outputLines(r.out), s.success());
      EXPECT_FALSE(testPathExists(s.dir + "legacy.dylib"));
      EXPECT_FALSE(testPathExists(s.dir + "chainNode/anything"));
    }
  }
}

// A relative dir installed where the restart could not find it, and "~"
// made a folder named "~" in the release folder.
TEST(DirForm, OnlyAFullPathIsTaken) {
  struct Case {
    const char* dir;
    const char* why;
  } cases[] = {
      {"node/", "it is not a full path"},
      {"./node/", "it is not a full path"},
      {"../node/", "it is not a full path"},
      {"~/nodeB/", "it is not a full path, and \"~\" is not expanded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Place s;
    s.use(c.dir);
    const auto before = treeSnapshot(s.t.path());
    RunResult r = s.install();
    expectClean(r);
    EXPECT_EQ(outputLines(r.out),
              lines({std::string("get dir error![refusing to install into ") + c.dir + ": " +
                     c.why + "; write the full path, starting with \"/\"]"}));
    EXPECT_EQ(treeSnapshot(s.t.path()), before);
  }
}

// A folder on the way that may be searched but not read (mode 0311, as
// home folders often are), as dir's parent or one level higher: the
// lookups of the shipped macOS build need read permission, and must go
// through it all the same, in every build (CI runs this in the portable one
// too). As root the folders are another user's, who runs the installer.
TEST(Parents, AFolderThatCannotBeReadOnTheWay) {
  struct Case {
    const char* where;
    const char* locked;  // below T, the one that cannot be read
    const char* dir;     // below T
  } cases[] = {
      {"the parent", "mine/locked", "mine/locked/node/"},
      {"the grandparent", "locked", "locked/mine/node/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Place s;
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? kNobody : ::geteuid();
    const gid_t group = root ? kNobody : ::getegid();
    if (root) {
      ASSERT_EQ(::chown(s.t.path().c_str(), kNobody, kNobody), 0);  // for the node's record
      ASSERT_EQ(::chown(s.key.c_str(), kNobody, kNobody), 0);
      s.options.dropToUid = kNobody;
    }
    makeDir(s.t / "mine", 0755, user, group);
    makeDir(s.t / "locked", 0755, user, group);
    makeDir(s.t / "locked/mine", 0755, user, group);
    makeDir(s.t / "mine/locked", 0755, user, group);
    const std::string dir = s.t / c.dir;
    makeOldInstallation(dir, user, group);
    const std::string locked = s.t / c.locked;
    ASSERT_EQ(::chmod(locked.c_str(), 0311), 0);  // its owner may search, not read
    s.use(dir);
    RunResult r = s.install();
    ::chmod(locked.c_str(), 0755);
    expectClean(r);
    EXPECT_EQ(outputLines(r.out), s.success());
    EXPECT_FALSE(testPathExists(dir + "chainNode/old"));
    EXPECT_EQ(readTestFile(dir + "password"), kReleasePassword);
  }
}

}  // namespace
