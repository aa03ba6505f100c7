// go-pilvaxRestart-mac --foreground under a supervisor that plays launchd:
// the process it starts becomes the node, with exactly what the restarter's
// start gives the node; a signal to it reaches the node, its end is the
// node's, and a failure before the node runs ends it with status 1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/node_gate.h"
#include "tests/support/node_record.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/supervisor.h"
#include "tests/support/temp_dir.h"

namespace {

// An installation made by the installer, whose node has ended.
struct Installed {
  Release rel;
  NodeRecord installersStart;

  void install() {
    ASSERT_EQ(outputLines(rel.install().out), rel.success());
    ASSERT_TRUE(readNodeRecord(rel.record, installersStart));
    ASSERT_EQ(::unlink(rel.record.c_str()), 0);
  }

  // The restarter's run in dir, as an operator (or launchd) runs it.
  RunOptions restartOptions(const std::vector<std::string>& args) const {
    RunOptions options = rel.runOptions();
    options.args = args;
    options.cwd = rel.dir;
    options.umask = 0;                 // the node still gets the installer's 022
    options.defaultSignals = {SIGTERM};
    return options;
  }

  NodeRecord takeRecord() const {
    NodeRecord node;
    EXPECT_TRUE(readNodeRecord(rel.record, node));
    ::unlink(rel.record.c_str());
    return node;
  }
};

// All the node was started with, but who it is.
void expectSameStart(const NodeRecord& node, const NodeRecord& want) {
  EXPECT_EQ(node.argv, want.argv);
  EXPECT_EQ(node.cwd, want.cwd);
  EXPECT_EQ(node.stdinIsDevNull, want.stdinIsDevNull);
  EXPECT_EQ(node.openFds, want.openFds);
  EXPECT_EQ(node.probeEnvSet, want.probeEnvSet);
  EXPECT_EQ(node.probeEnv, want.probeEnv);
  EXPECT_EQ(node.ignoredSignals, want.ignoredSignals);
  EXPECT_EQ(node.signalMaskEmpty, want.signalMaskEmpty);
  EXPECT_EQ(node.umask, want.umask);
}

TEST(Foreground, TheSupervisedProcessBecomesTheNodeAndIsStartedAgain) {
  Installed inst;
  ASSERT_NO_FATAL_FAILURE(inst.install());
  // Inherited without close-on-exec: it must not reach the node either way.
  Fd null;
  ASSERT_EQ(openFile("/dev/null", O_RDONLY, 0, null), 0);
  Fd leaked(::fcntl(null.get(), F_DUPFD, 40));
  ASSERT_GE(leaked.get(), 40);

  // What the restarter's usual start gives the node.
  const RunResult started = runProgram(inst.rel.dir + "go-pilvaxRestart-mac",
                                       inst.restartOptions({}));
  ASSERT_EQ(started.out, "successful startup\n");
  const NodeRecord usual = inst.takeRecord();
  EXPECT_EQ(usual.argv, inst.installersStart.argv);
  EXPECT_EQ(usual.openFds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(usual.umask, 022);

  NodeGate gate;
  RunOptions options = inst.restartOptions({"--foreground"});
  options.extraEnv.push_back(gate.env());
  options.extraEnv.push_back(std::string(kNodeExitEnv) + "=7");
  Supervisor launchd(inst.rel.dir + "go-pilvaxRestart-mac", options);

  // At each start the process the supervisor made is the node.
  auto startTheJob = [&] {
    ASSERT_TRUE(launchd.start());
    ASSERT_TRUE(gate.waitForNode());
    const NodeRecord node = inst.takeRecord();
    EXPECT_EQ(node.pid, static_cast<long>(launchd.pid()));
    expectSameStart(node, usual);
  };
  {
    SCOPED_TRACE("first start, then the node is killed");
    ASSERT_NO_FATAL_FAILURE(startTheJob());
    ASSERT_TRUE(launchd.signal(SIGTERM));
    const RunResult r = launchd.wait();
    EXPECT_EQ(r.termSignal, SIGTERM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  {
    SCOPED_TRACE("started again, then the node ends of itself");
    ASSERT_NO_FATAL_FAILURE(startTheJob());
    gate.release();
    const RunResult r = launchd.wait();
    EXPECT_EQ(r.exitStatus, 7);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Foreground, AFailureBeforeTheNodeRunsEndsWithStatus1) {
  struct Case {
    const char* what;
    std::function<void(Installed&, RunOptions&)> make;
    std::string line;  // {d}: the installation directory
  };
  NodeGate gate;
  StartedProgram holder;
  long heldPid = 0;
  const Case cases[] = {
      {"no startupParameter in the working directory",
       [](Installed& inst, RunOptions& options) { options.cwd = inst.rel.folder; },
       "Startup parameters cannot be empty"},
      {"the node is missing",
       [](Installed& inst, RunOptions&) {
         ASSERT_EQ(::unlink((inst.rel.dir + "go-pilvax").c_str()), 0);
       },
       "fork/exec {d}go-pilvax: no such file or directory"},
      {"the node is not executable",
       [](Installed& inst, RunOptions&) {
         ASSERT_EQ(::chmod((inst.rel.dir + "go-pilvax").c_str(), 0644), 0);
       },
       "fork/exec {d}go-pilvax: permission denied"},
      {"the node is no program",
       [](Installed& inst, RunOptions&) {
         writeTestFile(inst.rel.dir + "go-pilvax", "echo not a program\n", 0755);
       },
       "fork/exec {d}go-pilvax: exec format error"},
      {"a node of the installation runs",
       [&](Installed& inst, RunOptions&) {
         RunOptions held = inst.restartOptions({});
         held.extraEnv.push_back(gate.env());
         ASSERT_TRUE(startProgram(inst.rel.dir + "go-pilvaxRestart-mac", held, holder));
         ASSERT_TRUE(waitForExit(holder));
         ASSERT_TRUE(gate.waitForNode());
         heldPid = inst.takeRecord().pid;
       },
       "the node is already running as process {pid}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installed inst;
    ASSERT_NO_FATAL_FAILURE(inst.install());
    RunOptions options = inst.restartOptions({"--foreground"});
    ASSERT_NO_FATAL_FAILURE(c.make(inst, options));
    std::string line = withDirFor(c.line, inst.rel.dir);
    const size_t pidAt = line.find("{pid}");
    if (pidAt != std::string::npos) line.replace(pidAt, 5, std::to_string(heldPid));
    const RunResult r = runProgram(inst.rel.dir + "go-pilvaxRestart-mac", options);
    EXPECT_EQ(r.out, line + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_FALSE(testPathExists(inst.rel.record)) << "a node ran";
    if (holder.pid > 0) {
      gate.release();
      collectOutput(holder);
      holder = StartedProgram();
    }
  }
}

// The failed exec put the signals back as the node was to get them; the
// line that follows still fails its write to a closed output, not the run.
TEST(Foreground, AFailedExecIntoAClosedOutputStillEndsWithStatus1) {
  Installed inst;
  ASSERT_NO_FATAL_FAILURE(inst.install());
  ASSERT_EQ(::unlink((inst.rel.dir + "go-pilvax").c_str()), 0);
  RunOptions options = inst.restartOptions({"--foreground"});
  options.closedStdout = true;
  options.defaultSignals.push_back(SIGPIPE);
  const RunResult r = runProgram(inst.rel.dir + "go-pilvaxRestart-mac", options);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "");
}

}  // namespace
