// While a node of the installation runs, the restarter starts no second
// one and the installer does not remove the installation under it. The
// node is a process of the same user running the installation's own
// go-pilvax (the compiled stand-in node, held at a gate): a copy of it
// elsewhere, or another user's process, is not.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/node_gate.h"
#include "tests/support/node_record.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// An installation whose node, started by the installer, runs until stop().
struct RunningInstallation {
  Release rel;
  NodeGate gate;
  StartedProgram installer;
  long pid = 0;

  // The installation's node is held running; its record is read and removed.
  void start() {
    RunOptions options = rel.runOptions();
    options.extraEnv.push_back(gate.env());
    ASSERT_TRUE(startProgram(installerPath(), options, installer));
    ASSERT_TRUE(waitForExit(installer));
    ASSERT_TRUE(gate.waitForNode());
    NodeRecord node;
    ASSERT_TRUE(readNodeRecord(rel.record, node));
    pid = node.pid;
    ASSERT_EQ(::unlink(rel.record.c_str()), 0);
  }

  // Once the installer's output reaches its end, the node has ended too.
  void stop() {
    gate.release();
    EXPECT_EQ(outputLines(collectOutput(installer).out), rel.success());
  }

  RunResult restart() const {
    RunOptions options = rel.runOptions();
    options.cwd = rel.dir;
    return runProgram(rel.dir + "go-pilvaxRestart-mac", options);
  }
};

TEST(RunningNode, TheRestarterStartsNoSecondNode) {
  RunningInstallation run;
  ASSERT_NO_FATAL_FAILURE(run.start());
  const RunResult refused = run.restart();
  EXPECT_EQ(refused.out, "the node is already running as process " + std::to_string(run.pid) + "\n");
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(refused.exitStatus, 0);
  EXPECT_FALSE(testPathExists(run.rel.record)) << "a second node was started";

  run.stop();
  EXPECT_EQ(run.restart().out, "successful startup\n");
  EXPECT_TRUE(testPathExists(run.rel.record));
}

TEST(RunningNode, TheInstallerDoesNotRemoveTheInstallationUnderIt) {
  RunningInstallation run;
  ASSERT_NO_FATAL_FAILURE(run.start());
  const auto before = treeSnapshot(run.rel.dir);
  const RunResult refused = run.rel.install();
  EXPECT_EQ(outputLines(refused.out),
            installerLines({"get dir error![refusing to remove " + run.rel.dir +
                            ": its node is running as process " + std::to_string(run.pid) +
                            "; stop it first]"}));
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(treeSnapshot(run.rel.dir), before);
  EXPECT_FALSE(testPathExists(run.rel.record)) << "a node was started";

  run.stop();
  EXPECT_EQ(outputLines(run.rel.install().out), run.rel.success());
}

// Neither program is held back by a process that is not the
// installation's node: the stand-in node held running as `program`, as
// the user `asUid` when not -1.
void expectNotTakenForTheNode(bool copy, int asUid) {
  Release rel;
  ASSERT_EQ(outputLines(rel.install().out), rel.success());
  const std::string program = copy ? rel.t / "elsewhere-go-pilvax" : rel.dir + "go-pilvax";
  if (copy) writeTestFile(program, fileBytes(rel.dir + "go-pilvax"), 0755);
  NodeGate gate;
  RunOptions options;
  options.extraEnv = {gate.env()};
  options.dropToUid = asUid;
  StartedProgram other;
  ASSERT_TRUE(startProgram(program, options, other));
  ASSERT_TRUE(gate.waitForNode());

  RunOptions restart = rel.runOptions();
  restart.cwd = rel.dir;
  EXPECT_EQ(runProgram(rel.dir + "go-pilvaxRestart-mac", restart).out, "successful startup\n");
  EXPECT_EQ(outputLines(rel.install().out), rel.success());
  gate.release();
  EXPECT_EQ(collectOutput(other).exitStatus, 0);
}

TEST(RunningNode, ACopyOfTheNodeElsewhereIsNotIt) { expectNotTakenForTheNode(true, -1); }

TEST(RunningNode, AnotherUsersProcessOfTheNodeIsNotIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the node as another user";
  expectNotTakenForTheNode(false, static_cast<int>(kNobody));
}

}  // namespace
