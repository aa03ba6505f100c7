// The built restarter, run as a user runs it, with the stand-in node as go-pilvax.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include "common/sys_file.h"
#include "common/user_name.h"
#include "tests/support/node_record.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace {

const char kRefused[] = "Startup parameters cannot be empty\n";
const char kStarted[] = "successful startup\n";
constexpr uid_t kNobodyUid = 65534;

// Holding raw JSON in the value lets a test put null, a number or a nested object where a string
// belongs; string values must go through quoted() first.
struct Member {
  std::string key;
  std::string value;  // JSON text of the value, as it stands in the file
};

// A JSON string for test values: quotes, backslashes and control bytes escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Reading the bytes as unsigned keeps those from 0x80 up out of the control range below, so
  // UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string document(const std::vector<Member>& members) {
  std::string out = "{";
  for (const Member& m : members) {
    // The opening brace alone makes the size 1, so a larger size means that a member is already
    // there and a comma is due. An empty list gives {}.
    if (out.size() > 1) out += ",";
    out += quoted(m.key) + ":" + m.value;
  }
  return out + "}";
}

// Keeps the node's directory and the directory the restarter runs in apart, so a test can tell
// which of the two a path was resolved against. GoogleTest builds a new fixture for each test, so
// tests share no files, but runs inside one test do.
class RestartTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(makeOneDirectory(tmp_ / "node", 0755), 0);
    ASSERT_EQ(makeOneDirectory(tmp_ / "run", 0755), 0);
    writeTestFile(nodeDir() + "go-pilvax", readTestFile(STAND_IN_NODE_PATH), 0755);
  }

  // The trailing slash matters here and in runDir(): callers append file names directly, and this
  // text also serves as the record's dir member.
  std::string nodeDir() const { return tmp_ / "node/"; }
  std::string runDir() const { return tmp_ / "run/"; }
  std::string recordPath() const { return tmp_ / "record"; }

  // The order is relied on: tests change members by index, with dir at 0, chainNode at 1,
  // bootnodes at 3 and wsport at 5. Values are already quoted JSON.
  std::vector<Member> members(const std::string& dir) const {
    return {{"dir", quoted(dir)},        {"chainNode", quoted(dir + "chainNode")},
            {"address", quoted("00aa")}, {"bootnodes", quoted("enode://ab@10.0.0.1:30315")},
            {"port", quoted("30315")},   {"wsport", quoted("8545")}};
  }

  void writeStartup(const std::string& where, const std::string& text) {
    writeTestFile(where + "startupParameter", text);
  }

  // Takes the options by value, so the caller's copy stays as it was and can be used for another
  // run without gathering record variables. Any cwd set in them is replaced.
  RunOptions restartOptions(const std::string& cwd, RunOptions options = {}) const {
    options.cwd = cwd;
    options.extraEnv.push_back(std::string(kNodeRecordEnv) + "=" + recordPath());
    return options;
  }

  RunResult restart(const std::string& cwd, RunOptions options = {}) {
    // Read before options is moved from. A run under another uid uses a copy of the restarter in
    // the temporary directory rather than the built file itself.
    const bool anotherUser = options.dropToUid >= 0;
    options = restartOptions(cwd, std::move(options));
    if (anotherUser) {
      return runProgram(programCopyForAnotherUser(RESTARTER_PATH, tmp_ / "restarter"), options);
    }
    return runProgram(RESTARTER_PATH, options);
  }

  // Only looks for the record, so one left by an earlier run in the same test would count as a
  // start. Loops in which the node does start remove it before each run.
  bool nodeStarted() const { return testPathExists(recordPath()); }

  TempDir tmp_;
};

// Even a refusal or a failed start is told on standard output alone, with exit status 0 and
// nothing on standard error; the printed text is the only thing that separates the outcomes.
void expectPrinted(const RunResult& result, const std::string& out) {
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.termSignal, 0);
}

TEST_F(RestartTest, MissingFileIsRefused) {
  // A startupParameter beside the node must not be used in its place.
  writeStartup(nodeDir(), document(members(nodeDir())));
  expectPrinted(restart(runDir()), kRefused);
  EXPECT_FALSE(nodeStarted());
}

TEST_F(RestartTest, EveryMemberIsRequired) {
  const char* const keys[] = {"dir", "chainNode", "address", "bootnodes", "port", "wsport"};
  struct Form {
    const char* name;
    const char* value;  // nullptr: the member is left out
  };
  // Six keys in four forms make 24 runs. The values go into the file as raw JSON, so the first is
  // an empty string and the last a bare number.
  const Form forms[] = {{"empty", "\"\""}, {"absent", nullptr}, {"null", "null"}, {"number", "1"}};
  for (const char* key : keys) {
    for (const Form& form : forms) {
      SCOPED_TRACE(std::string(key) + " " + form.name);
      std::vector<Member> given;
      for (Member& m : members(nodeDir())) {
        // Just the member under test is changed or dropped and the others stay good, so a refusal
        // can be put down to that one member.
        if (m.key != key) {
          given.push_back(m);
        } else if (form.value) {
          given.push_back({m.key, form.value});
        }
      }
      writeStartup(runDir(), document(given));
      expectPrinted(restart(runDir()), kRefused);
      EXPECT_FALSE(nodeStarted());
    }
  }
}

// A file larger than memory reads as unreadable, not as a crash.
TEST_F(RestartTest, FileLargerThanMemoryIsRefused) {
#ifdef __APPLE__
  GTEST_SKIP() << "macOS does not enforce RLIMIT_AS, so the limit would test nothing";
#endif
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer needs more address space";
  writeStartup(runDir(), "");
  // Extends the empty file to 2 GiB without writing data, eight times the 256 MiB the restarter is
  // allowed below. Shifting an off_t matters, as 2 << 30 does not fit a 32-bit int.
  ASSERT_EQ(::truncate((runDir() + "startupParameter").c_str(), off_t{2} << 30), 0);
  RunOptions options;
  options.addressSpaceMb = 256;
  expectPrinted(restart(runDir(), options), kRefused);
  EXPECT_FALSE(nodeStarted());
}

// Not read without end, nor read at all: a device, a pipe, a file far
// longer than any record (here a good one behind 8 MiB of spaces).
TEST_F(RestartTest, FileThatIsNoSmallRegularFileIsRefused) {
  const std::string good = document(members(nodeDir()));
  const std::string at = runDir() + "startupParameter";
  struct Case {
    const char* what;
    std::function<void(RunOptions&)> make;
  };
  const Case cases[] = {
      {"a link to /dev/zero",
       [&](RunOptions& options) {
         ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0);
         // Should it be read after all, it runs out of memory, not the machine's.
         if (!underAddressSanitizer()) options.addressSpaceMb = 1024;
       }},
      {"a link to standard input, a pipe holding a good record",
       [&](RunOptions& options) {
         // The link leads to the restarter's own standard input, where a good record waits. Were
         // it followed and read, the node would start, so the refusal shows that the kind of file
         // decides.
         ASSERT_EQ(::symlink("/dev/stdin", at.c_str()), 0);
         options.stdinData = good;
       }},
      {"a good record past the size limit",
       [&](RunOptions&) {
         // Leading spaces are legal JSON whitespace, so the text would still parse; its length is
         // all that is wrong with it.
         writeStartup(runDir(), std::string(static_cast<size_t>(kSmallFileLimit), ' ') + good);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(at.c_str());
    RunOptions options;
    // Must come before the start: it puts the file in place and may also change the options the
    // restarter is started with.
    c.make(options);
    // Started directly rather than through restart(), because the watchdog needs the pid to kill a
    // restarter that never stops reading.
    StartedProgram restarter;
    ASSERT_TRUE(startProgram(RESTARTER_PATH, restartOptions(runDir(), options), restarter));
    Watchdog watchdog(20, [&] { ::kill(restarter.pid, SIGKILL); });
    RunResult result = collectOutput(restarter);
    EXPECT_FALSE(watchdog.cancel()) << "still reading";
    expectPrinted(result, kRefused);
    EXPECT_FALSE(nodeStarted());
  }
}

// The installer's rule: at least 022, a stricter mask kept; the node
// started again gets what the installation's start got.
TEST_F(RestartTest, NodeStartsWithTheInstallersUmask) {
  writeStartup(runDir(), document(members(nodeDir())));
  // Each pair is the mask at the start and the mask the node must see, which is the first OR 022:
  // 002 gives 022, while 027 already holds both bits and stays 027.
  const int cases[][2] = {{0, 022}, {002, 022}, {020, 022}, {022, 022}, {027, 027}, {077, 077}};
  for (const auto& c : cases) {
    char started[8];
    std::snprintf(started, sizeof started, "%03o", c[0]);
    SCOPED_TRACE(std::string("started with ") + started);
    ::unlink(recordPath().c_str());
    RunOptions options;
    options.umask = c[0];
    expectPrinted(restart(runDir(), options), kStarted);
    NodeRecord node;
    ASSERT_TRUE(readNodeRecord(recordPath(), node));
    EXPECT_EQ(node.umask, c[1]);
  }
}

TEST_F(RestartTest, DamagedFilesAreRefused) {
  const std::string good = document(members(nodeDir()));
  // Apart from the empty text and the bare null, each is the good record with something added: a
  // byte order mark, a trailing comma, a stray letter or an enclosing array. A parser that stopped
  // at the end of the first object would let some of them through.
  const std::string damaged[] = {"",         "\xEF\xBB\xBF" + good, good + ",",
                                 good + "x", "[" + good + "]",      "null"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    writeStartup(runDir(), text);
    expectPrinted(restart(runDir()), kRefused);
    EXPECT_FALSE(nodeStarted());
  }
}

TEST_F(RestartTest, KeysInOtherCaseAndExtraMembersAreAccepted) {
  std::vector<Member> given = members(nodeDir());
  given[0].key = "DIR";
  given[1].key = "ChainNode";
  given[3].key = "BootNodes";
  given[5].key = "WSPORT";
  // Inserted after the edits by index, since it moves every member from 2 on up by one. Its nested
  // port is a number and must not be taken for the record's own.
  given.insert(given.begin() + 2, {"extra", "{\"port\":1,\"list\":[1,[2,{}]]}"});
  given.push_back({"note", "\"kept out\""});
  writeStartup(runDir(), document(given));
  expectPrinted(restart(runDir()), kStarted);

  NodeRecord node;
  ASSERT_TRUE(readNodeRecord(recordPath(), node));
  // Stops the test before the indexing below could run past the end. Positions 6, 10 and 19 hold
  // the values after --datadir, --wsport and --bootnodes.
  ASSERT_EQ(node.argv.size(), 20u);
  EXPECT_EQ(node.argv[0], nodeDir() + "go-pilvax");
  EXPECT_EQ(node.argv[6], nodeDir() + "chainNode");
  EXPECT_EQ(node.argv[10], "8545");
  EXPECT_EQ(node.argv[19], "enode://ab@10.0.0.1:30315");
}

// Ignores and blocks signals for one scope; a child started meanwhile
// inherits that state.
class ScopedSignalState {
 public:
  ScopedSignalState() {
    struct sigaction ignore = {};
    // Ignored, not handled: exec resets caught signals to their default but keeps ignored ones and
    // the blocked mask, so only these could reach the node.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt_);
    sigaction(SIGPIPE, &ignore, &oldPipe_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
  }
  ~ScopedSignalState() {
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGPIPE, &oldPipe_, nullptr);
  }

 private:
  struct sigaction oldInt_;
  struct sigaction oldPipe_;
  sigset_t oldMask_;
};

TEST_F(RestartTest, StartsTheNodeWithTheRecordedCommandLine) {
  const std::string chain = tmp_ / "data dir/chain*";
  const std::string boot = "enode://a@10.0.0.1:30315\nenode://b@10.0.0.2:30315";
  writeStartup(runDir(), document({{"dir", quoted(nodeDir())},
                                   {"chainNode", quoted(chain)},
                                   {"address", quoted("0x00aa")},
                                   {"bootnodes", quoted(boot)},
                                   {"port", quoted("30315")},
                                   {"wsport", quoted(" 8545")}}));

  // Inherited by the restarter without close-on-exec: it must not reach the node.
  Fd null;
  ASSERT_EQ(openFile("/dev/null", O_RDONLY, 0, null), 0);
  Fd leaked(::fcntl(null.get(), F_DUPFD, 40));
  ASSERT_GE(leaked.get(), 40);

  RunResult result;
  {
    ScopedSignalState signals;
    RunOptions options;
    options.extraEnv.push_back(std::string(kNodeProbeEnv) + "=probe value");
    result = restart(runDir(), options);
  }
  expectPrinted(result, kStarted);

  NodeRecord node;
  ASSERT_TRUE(readNodeRecord(recordPath(), node));
  const std::vector<std::string> expected = {
      nodeDir() + "go-pilvax",
      "--ws",
      "--wsorigins=*",
      "--wsapi",
      "net,admin,personal,miner",
      "--datadir",
      chain,
      "--port",
      "30315",
      "--wsport",
      " 8545",
      "--wsaddr",
      "127.0.0.1",
      "--unlock",
      "0x0x00aa",
      "--password",
      nodeDir() + "password",
      "--mine",
      "--bootnodes",
      boot,
  };
  EXPECT_EQ(node.argv, expected);
  // The node runs where the restarter was run, not in its installation directory.
  EXPECT_EQ(node.cwd + "/", runDir());
  EXPECT_TRUE(node.stdinIsDevNull);
  EXPECT_EQ(node.openFds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(node.pgid, static_cast<long>(::getpgrp()));
  EXPECT_TRUE(node.probeEnvSet);
  EXPECT_EQ(node.probeEnv, "probe value");
  // What the restarter's caller ignored stays ignored; the mask is emptied.
  EXPECT_EQ(node.ignoredSignals, (std::vector<int>{SIGINT, SIGPIPE}));
  EXPECT_TRUE(node.signalMaskEmpty);
  EXPECT_FALSE(testPathExists(recordPath() + ".init"));
}

// One start with its expected outcome. An empty argv0 means that the node must not start, and an
// empty path leaves PATH alone. The cwd needs its trailing slash, as startupParameter is written
// by appending to it.
struct StartCase {
  const char* name;
  std::string dir;
  std::string cwd;
  std::function<void()> setup;
  std::string out;
  std::string argv0;  // what the node saw, when it started
  std::string path;   // PATH for the restarter, when set
  int uid;            // run the restarter as this user, when not -1
  std::string bootnodes;
};

class RestartStartTest : public RestartTest {
 protected:
  std::string marker() const { return tmp_ / "shell-ran"; }
  std::string node() const { return nodeDir() + "go-pilvax"; }

  void run(const StartCase& c) {
    SCOPED_TRACE(c.name);
    // An earlier case may have taken the execute permission away or replaced the contents, so the
    // node is written anew. The case's setup comes after this, or its changes would be lost.
    writeTestFile(node(), readTestFile(STAND_IN_NODE_PATH), 0755);
    ::unlink(recordPath().c_str());
    c.setup();
    std::vector<Member> given = members(c.dir);
    given[3].value = quoted(c.bootnodes);
    writeStartup(c.cwd, document(given));
    RunOptions options;
    options.replacePath = !c.path.empty();
    options.path = c.path;
    options.dropToUid = c.uid;
    expectPrinted(restart(c.cwd, options), c.out);

    NodeRecord record;
    // Checked both ways: a record must be there when argv0 is given and must be missing when it is
    // not.
    EXPECT_EQ(readNodeRecord(recordPath(), record), !c.argv0.empty());
    if (!c.argv0.empty() && !record.argv.empty()) {
      EXPECT_EQ(record.argv[0], c.argv0);
    }
    EXPECT_FALSE(testPathExists(marker()));
  }

  const std::string boot = "enode://ab@10.0.0.1:30315";
};

TEST_F(RestartStartTest, ProgramPathFormsAndStartFailures) {
  const std::string bin = tmp_ / "bin/";
  ASSERT_EQ(makeOneDirectory(bin, 0755), 0);
  // Without its slash the directory runs into the program name, as in node + go-pilvax =
  // nodego-pilvax, which the expected error shows.
  const std::string stripped = nodeDir().substr(0, nodeDir().size() - 1);
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty.
  const std::string nul = std::string("\0", 1);
  auto none = [] {};
  const std::string node = this->node();
  // The program path is dir and go-pilvax joined as they stand. If the result holds a slash it is
  // used as a path, relative to the cwd when it does not start with one; if it holds none, it is
  // looked up on PATH. The error prefix tells which way was taken: fork/exec or exec.
  const std::vector<StartCase> cases = {
      {"dir without trailing separator", stripped, runDir(), none,
       "fork/exec " + stripped + "go-pilvax: no such file or directory\n", "", "", -1, boot},
      {"relative dir, run inside it", "node/", nodeDir(), none,
       "fork/exec node/go-pilvax: no such file or directory\n", "", "", -1, boot},
      {"relative dir, run beside it", "node/", tmp_.path(), none, kStarted, "node/go-pilvax", "",
       -1, boot},
      {"bare name not on PATH", "node", runDir(), none,
       "exec: \"nodego-pilvax\": executable file not found in $PATH\n", "", bin, -1, boot},
      {"bare name found on PATH", "node", runDir(),
       [&] { writeTestFile(bin + "nodego-pilvax", readTestFile(node), 0755); }, kStarted,
       "nodego-pilvax", bin, -1, boot},
      {"no execute permission", nodeDir(), runDir(), [&] { ::chmod(node.c_str(), 0644); },
       "fork/exec " + node + ": permission denied\n", "", "", -1, boot},
      // Shell commands without "#!": a shell would create the marker.
      {"not a program", nodeDir(), runDir(),
       [&] { writeTestFile(node, ": > '" + marker() + "'\nexit 0\n", 0755); },
       "fork/exec " + node + ": exec format error\n", "", "", -1, boot},
      {"NUL byte in dir", nodeDir() + nul + "x/", runDir(), none,
       "fork/exec " + nodeDir() + nul + "x/go-pilvax: invalid argument\n", "", "", -1, boot},
      {"NUL byte in an argument", nodeDir(), runDir(), none,
       "fork/exec " + node + ": invalid argument\n", "", "", -1, "enode://a" + nul + "b"},
  };
  for (const StartCase& c : cases) run(c);
}

TEST_F(RestartStartTest, OwnerOnlyProgramRunByAnotherUser) {
  // Switching to another uid takes root, which also makes root the owner of the node file, so mode
  // 0700 shuts out uid 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the restarter as another user";
  const std::string node = this->node();
  run({"owner-only program, run as another user", nodeDir(), runDir(),
       [&] { ::chmod(node.c_str(), 0700); }, "fork/exec " + node + ": permission denied\n", "", "",
       65534, boot});
}

// `sudo ./go-pilvaxRestart-mac` in a user's installation started the node as
// root, with the account unlocked and beside the user's own node if that
// one ran (another user's process is not the installation's node); root's
// files in chainNode then stopped the user's node. A node that belongs to
// neither the user running the restarter nor root is not started, in
// either mode.
TEST_F(RestartTest, AnotherUsersNodeIsNotStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the node to another user";
  struct Case {
    const char* what;
    uid_t owner;
    int runAs;  // -1: root
    std::string advice;
  };
  const uid_t other = kNobodyUid - 1;
  const Case cases[] = {
      {"run with sudo", kNobodyUid, -1, ", without sudo"},
      {"run by a third user", other, static_cast<int>(kNobodyUid), ""},
  };
  const std::string node = nodeDir() + "go-pilvax";
  writeStartup(runDir(), document(members(nodeDir())));
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(node.c_str(), c.owner, c.owner), 0);
    const std::string owner = userName(c.owner);
    const std::string runner = userName(c.runAs < 0 ? 0 : static_cast<uid_t>(c.runAs));
    for (bool foreground : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (foreground ? ", --foreground" : ""));
      RunOptions options;
      options.dropToUid = c.runAs;
      if (foreground) options.args = {"--foreground"};
      const RunResult r = restart(runDir(), options);
      EXPECT_EQ(r.out, "refusing to start " + node + ": it belongs to " + owner + ", not to " +
                           runner + ", who runs the restarter: run it as " + owner + c.advice +
                           "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exitStatus, foreground ? 1 : 0);
      EXPECT_FALSE(nodeStarted());
    }
  }
}

TEST_F(RestartTest, EndsWhileItsNodeRunsOn) {
  writeStartup(runDir(), document(members(nodeDir())));
  const std::string gate = tmp_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  RunOptions options;
  options.extraEnv.push_back(std::string(kNodeGateEnv) + "=" + gate);
  StartedProgram restarter;
  ASSERT_TRUE(startProgram(RESTARTER_PATH, restartOptions(runDir(), options), restarter));

  // A restarter that waits for its node would wait for ever: the node holds
  // until the gate is opened.
  Watchdog watchdog(20, [&] {
    // Opening the write end lets a node waiting on the gate go on. With O_NONBLOCK the open fails
    // at once if nobody is reading, so the watchdog cannot hang here itself.
    Fd release;
    (void)openFile(gate, O_WRONLY | O_NONBLOCK, 0, release);
  });
  ASSERT_TRUE(waitForExit(restarter));
  const bool waitedForNode = watchdog.cancel();
  EXPECT_FALSE(waitedForNode) << "the restarter waited for its node";
  // If the watchdog fired, the node may already have been let go and have ended, and a blocking
  // open would then wait for a reader that never comes.
  if (!waitedForNode) {
    // This open waits for the node to hold the other end: it runs on.
    Fd release;
    EXPECT_EQ(openFile(gate, O_WRONLY, 0, release), 0);
  }
  expectPrinted(collectOutput(restarter), kStarted);
  EXPECT_TRUE(nodeStarted());
}

TEST_F(RestartTest, ClosedStandardOutputStillStartsTheNode) {
  writeStartup(runDir(), document(members(nodeDir())));
  RunOptions options;
  options.closedStdout = true;
  // The success line has nowhere to go, so expectPrinted does not fit. What counts is that the
  // failed print neither kills the restarter, changes its status nor keeps the node from starting.
  RunResult result = restart(runDir(), options);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(nodeStarted());
}

}  // namespace
