#include "install/file_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/output.h"
#include "tests/support/drop_privileges.h"
#include "tests/support/temp_dir.h"

namespace {

// Above every source below but the one that tests the limit.
constexpr size_t kTestLimit = size_t{4} << 20;

struct Copy {
  bool ok;
  std::string out;
};

// The copy to dest below the folder `in` (a path ending in "/").
Copy runCopy(const std::string& source, const std::string& in, const std::string& dest,
             size_t limit = kTestLimit) {
  RootedDir root = RootedDir::openPath(in);
  std::string out;
  captureOutput(&out);
  bool ok = copyFile(source, root, dest, limit);
  captureOutput(nullptr);
  return {ok, out};
}

// The copy run in a child, for what must not touch the test process.
ChildRun copyInChild(const std::string& source, const std::string& in, const std::string& dest,
                     const std::function<void()>& setup, ChildUser user = ChildUser::Same) {
  return runChild(
      [&](std::string& text) {
        setup();
        RootedDir root = RootedDir::openPath(in);
        captureOutput(&text);
        return copyFile(source, root, dest, kTestLimit) ? 1 : 0;
      },
      user);
}

// Gives the same n bytes on each call, so the source can be compared later. They vary, unlike a
// filler of one repeated character, so a chunk that is lost, doubled or out of place changes the
// content.
std::string bytes(size_t n) {
  std::string data(n, '\0');
  unsigned state = 12345;
  for (char& c : data) {
    // Unsigned arithmetic wraps on overflow by definition, which this generator relies on; a
    // signed state would be undefined behaviour.
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so the byte is taken from bit 16
    // upwards.
    c = static_cast<char>(state >> 16);
  }
  return data;
}

TEST(CopyFile, FailuresPrintOneLineAndCreateNothing) {
  TempDir t;
  writeTestFile(t / "src", "key");
  ASSERT_EQ(::mkdir((t / "adir").c_str(), 0755), 0);
  // "{d}" stands for the temporary folder and is filled in by withDirFor. Only source and line go
  // through it; dest stays relative, so "nodir/dest" is passed as written but reported with the
  // folder in front.
  struct Case {
    const char* source;
    const char* dest;
    const char* line;
  } cases[] = {
      {"", "", "source or dest is null"},
      {"", "dest", "source or dest is null"},
      {"{d}src", "", "source or dest is null"},
      {"{d}missing", "dest", "open {d}missing: no such file or directory"},
      {"{d}src/x", "dest", "open {d}src/x: not a directory"},
      {"{d}src", "nodir/dest", "open {d}nodir/dest: no such file or directory"},
      {"{d}src", "adir", "open {d}adir: is a directory"},
      {"{d}src", "src/dest", "open {d}src/dest: not a directory"},
  };
  // The cases share one folder, so a "dest" left by one of them would also fail those after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.dest);
    Copy r = runCopy(withDirFor(c.source, t.path()), t.path(), c.dest);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, withDirFor(c.line, t.path()) + "\n");
    EXPECT_FALSE(testPathExists(t / "dest"));
  }
}

TEST(CopyFile, DirectoryAsSourceFailsOnReadAndLeavesNoDest) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "adir").c_str(), 0755), 0);
  // A directory can be opened read-only, and only read() reports EISDIR. The failure thus comes
  // later than a failed open of the source, and a destination begun by then must be gone again.
  Copy r = runCopy(t / "adir", t.path(), "dest");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "read " + (t / "adir") + ": is a directory\n");
  EXPECT_FALSE(testPathExists(t / "dest"));
}

TEST(CopyFile, DestinationEndsAsAnExactCopy) {
  // The large case is 3 * 65536 + 17 = 196625 bytes, so its end falls 17 bytes past a 64 KiB
  // boundary. The old destinations are longer than their new content: bytes of theirs left at the
  // end would show as a mismatch.
  struct Case {
    const char* title;
    std::string source;
    const char* oldDest;  // nullptr: no destination beforehand
  } cases[] = {
      {"empty source", "", nullptr},
      {"small file", "{\"address\":\"ab\"}", nullptr},
      {"several chunks and a partial one", bytes(3 * 64 * 1024 + 17), nullptr},
      {"longer old destination", "new", "an old and much longer key file"},
      {"empty source over an old destination", "", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir t;
    writeTestFile(t / "src", c.source);
    if (c.oldDest) writeTestFile(t / "dest", c.oldDest);
    Copy r = runCopy(t / "src", t.path(), "dest");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 196625 bytes of content.
    EXPECT_TRUE(readTestFile(t / "dest") == c.source);
  }
}

// A source past the limit (a wrong path: a disk image) is not copied at
// all, and an earlier file at dest stays as it was.
TEST(CopyFile, StopsAtTheLimit) {
  const size_t limit = 3 * 64 * 1024 + 17;
  for (size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    TempDir t;
    writeTestFile(t / "src", bytes(size));
    writeTestFile(t / "dest", "old");
    for (const char* dest : {"dest", "fresh"}) {
      Copy r = runCopy(t / "src", t.path(), dest, limit);
      EXPECT_EQ(r.ok, size == limit);
      EXPECT_EQ(r.out, size == limit ? "" : "read " + t / "src" + ": file too large\n");
    }
    EXPECT_TRUE(readTestFile(t / "dest") == (size == limit ? bytes(size) : "old"));
    EXPECT_EQ(testPathExists(t / "fresh"), size == limit);
  }
}

// Judged before an earlier installation goes, the key file must fail with
// the very line its copy would print later, and pass whenever the copy can.
TEST(CopySourceFault, PredictsTheCopysLine) {
  TempDir t;
  const size_t limit = 1000;
  writeTestFile(t / "good", "{\"address\":\"ab\"}");
  writeTestFile(t / "at-limit", std::string(limit, ' '));
  writeTestFile(t / "large", std::string(limit + 1, ' '));
  ASSERT_EQ(::mkdir((t / "adir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("good", (t / "link").c_str()), 0);
  struct Case {
    const char* source;
    const char* line;  // "": copied
  } cases[] = {
      {"good", ""},
      {"at-limit", ""},
      {"link", ""},
      {"missing", "open {d}missing: no such file or directory"},
      {"good/x", "open {d}good/x: not a directory"},
      {"adir", "read {d}adir: is a directory"},
      {"large", "read {d}large: file too large"},
      {"fifo", "open {d}fifo: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string source = t / c.source;
    EXPECT_EQ(copySourceFault(source, limit), withDirFor(c.line, t.path()));
    Copy r = runCopy(source, t.path(), "dest", limit);
    EXPECT_EQ(r.ok, !*c.line);
    EXPECT_EQ(r.out, *c.line ? withDirFor(c.line, t.path()) + "\n" : "");
  }
}

TEST(CopyFile, CopyOntoItselfKeepsTheContent) {
  TempDir t;
  writeTestFile(t / "src", "secret");
  // Source and destination are the same name here. Truncating the destination before reading would
  // leave an empty file, so the old content must survive until the new file is complete.
  Copy same = runCopy(t / "src", t.path(), "src");
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(readTestFile(t / "src"), "secret");

  // A destination that is a link is never written through.
  ASSERT_EQ(::symlink((t / "src").c_str(), (t / "alias").c_str()), 0);
  Copy alias = runCopy(t / "src", t.path(), "alias");
  EXPECT_FALSE(alias.ok);
  EXPECT_EQ(alias.out, pathErrorText("open", t / "alias", ELOOP) + "\n");
  EXPECT_EQ(readTestFile(t / "src"), "secret");
}

TEST(CopyFile, NewDestinationIsOwnerOnlyLessTheUmask) {
  struct Case {
    mode_t mask;
    int mode;
  } cases[] = {{022, 0600}, {077, 0600}, {0277, 0400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    TempDir t;
    // The source is 0644, so a copy that took over its mode would show under mask 022 as 0644
    // instead of 0600.
    writeTestFile(t / "src", "key", 0644);
    // The umask belongs to the whole process: it is changed only after the source is written and
    // put back before the checks. For mask 0277, 0600 less 0277 leaves 0400, a file its owner can
    // read but not open again for writing.
    mode_t old = ::umask(c.mask);
    Copy r = runCopy(t / "src", t.path(), "dest");
    ::umask(old);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(testFileMode(t / "dest"), c.mode);
  }
}

TEST(CopyFile, UnreadableSourceIsAnOpenErrorAndTouchesNoDestination) {
  TempDir t;
  writeTestFile(t / "src", "key", 0000);
  ASSERT_EQ(::mkdir((t / "out").c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir but not the one given to chmod, so the other user
  // really may write in this folder.
  ASSERT_EQ(::chmod((t / "out").c_str(), 0777), 0);
  // Root reads files whatever their mode, so the copy runs as another user; otherwise mode 0000
  // would stop nothing when the tests run as root.
  ChildRun r = copyInChild(
      t / "src", t / "out/", "dest", [] {}, ChildUser::Nobody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "open " + (t / "src") + ": permission denied\n");
  EXPECT_FALSE(testPathExists(t / "out/dest"));
}

TEST(CopyFile, FifoAsSourceFailsWithoutWaitingForAWriter) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  // A copy that waits for a writer is ended by the alarm and reads as -1.
  ChildRun r = copyInChild(t / "fifo", t.path(), "dest", [] { ::alarm(30); });
  // A plain read-only open of a FIFO blocks until a writer comes. Status 0 shows that the copy
  // came back with a failure of its own.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "open " + (t / "fifo") + ": invalid argument\n");
  EXPECT_FALSE(testPathExists(t / "dest"));
}

// A key cut short is no key: a failed write leaves nothing new, and what
// stood at the name before stays as it was.
TEST(CopyFile, WriteFailureLeavesNoPartialKey) {
  TempDir t;
  writeTestFile(t / "src", bytes(200000));
  writeTestFile(t / "old", "old");
  // One name is new and one already holds a file, since a failed write has a different duty to
  // each.
  for (const char* dest : {"dest", "old"}) {
    SCOPED_TRACE(dest);
    ChildRun r = copyInChild(t / "src", t.path(), dest, [&] {
      ::signal(SIGXFSZ, SIG_IGN);
      // The source has 200000 bytes and the limit is 100000, so writing starts well and fails
      // midway with EFBIG. Without ignoring SIGXFSZ the signal would end the child before it could
      // report that. A lowered hard limit cannot be raised again without privilege, hence the
      // child.
      struct rlimit rl = {100000, 100000};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "write " + (t / dest) + ": file too large\n");
  }
  EXPECT_FALSE(testPathExists(t / "dest"));
  EXPECT_EQ(readTestFile(t / "old"), "old");
}

// A placeholder the archive put at the key's name, under any letter case a
// case-insensitive volume takes for it, and held open by someone else:
// the key goes to a new file that only its owner may read, and the old
// descriptor never sees it.
TEST(CopyFile, KeyNeverReachesAPlaceholderSomeoneHolds) {
  for (const char* placeholder :
       {"chainNode/keystore/privateKey", "ChainNode/KeyStore/PrivateKey"}) {
    SCOPED_TRACE(placeholder);
    TempDir t;
    writeTestFile(t / "src", "the key");
    const std::string spelled = placeholder;
    // The first "/" ends the top folder and the last one ends the folder of the key, so both are
    // made in the placeholder's own spelling.
    ASSERT_EQ(::mkdir((t / spelled.substr(0, spelled.find('/'))).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t / spelled.substr(0, spelled.rfind('/'))).c_str(), 0755), 0);
    writeTestFile(t / placeholder, "placeholder", 0644);
    // An open descriptor stays with its file even when the name is later given to another one.
    const int held = ::open((t / placeholder).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ::mkdir((t / "chainNode").c_str(), 0755);
    ::mkdir((t / "chainNode/keystore").c_str(), 0755);

    // The two mkdir results before this are ignored: the folders exist already for the first
    // spelling and on a case-insensitive volume, and are new only where case matters.
    Copy r = runCopy(t / "src", t.path(), "chainNode/keystore/privateKey");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");
    char seen[64];
    // Had the copy written into the old file, this read from offset 0 would return the key.
    const ssize_t n = ::pread(held, seen, sizeof seen, 0);
    ::close(held);
    EXPECT_EQ(std::string(seen, n > 0 ? static_cast<size_t>(n) : 0), "placeholder");
    EXPECT_EQ(readTestFile(t / "chainNode/keystore/privateKey"), "the key");
    EXPECT_EQ(testFileMode(t / "chainNode/keystore/privateKey"), 0600);
  }
}

// The folders on the way are the handle's: a link or a folder every user
// may write gives the open error line, and nothing lands where they lead.
TEST(CopyFile, FoldersOnTheWayAreNeverLinksOrOpenToAll) {
  TempDir t;
  writeTestFile(t / "src", "the key");
  ASSERT_EQ(::mkdir((t / "root").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "root/open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((t / "root/open").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("../theirs", (t / "root/link").c_str()), 0);
  // The test made the open folder itself, so the system would let it write there; EACCES comes
  // from the handle's own judgement of the folder.
  const struct {
    const char* dest;
    int err;
  } cases[] = {{"link/privateKey", ELOOP}, {"open/privateKey", EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    Copy r = runCopy(t / "src", t / "root/", c.dest);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, pathErrorText("open", t / "root/" + c.dest, c.err) + "\n");
  }
  // The first check looks where the link leads, not at the link.
  EXPECT_FALSE(testPathExists(t / "theirs/privateKey"));
  EXPECT_FALSE(testPathExists(t / "root/open/privateKey"));
}

}  // namespace
