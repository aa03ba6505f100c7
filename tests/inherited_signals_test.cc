// What the caller of either program ignored, the node it starts still
// ignores, as after a plain exec: a node started under nohup outlives the
// terminal. What the programs set for themselves is not handed on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/node_record.h"
#include "tests/support/release_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/run_with_args.h"
#include "tests/support/temp_dir.h"

#ifndef NSIG
#define NSIG 65
#endif

namespace {

struct Given {
  const char* what;
  std::vector<int> ignored;  // ascending, as the stand-in node lists them
  bool viaNohup;             // the nohup command ignores the first of them
};

const Given kGiven[] = {
    {"nothing ignored", {}, false},
    {"under nohup", {SIGHUP}, true},
    {"SIGINT and SIGQUIT ignored, as for a shell's background job", {SIGINT, SIGQUIT}, false},
    {"SIGHUP, SIGPIPE and SIGXFSZ ignored by the caller", {SIGHUP, SIGPIPE, SIGXFSZ}, false},
};

// How one program starts its node.
struct Start {
  const char* what;
  bool installer;
  std::vector<std::string> args;
};

const Start kStarts[] = {
    {"the installer", true, {}},
    {"the restarter", false, {}},
    {"the restarter in the foreground", false, {"--foreground"}},
};

// The run starts with exactly the case's signals ignored, whatever this
// test binary was started with.
RunOptions withSignals(RunOptions options, const Given& given) {
  options.defaultSignals.clear();
  for (int sig = 1; sig < NSIG; ++sig) {
    const bool ignored =
        std::find(given.ignored.begin(), given.ignored.end(), sig) != given.ignored.end();
    if (sig != SIGKILL && sig != SIGSTOP && !ignored) options.defaultSignals.push_back(sig);
  }
  options.ignoredSignals = given.viaNohup ? std::vector<int>{} : given.ignored;
  return options;
}

TEST(InheritedSignals, TheNodeKeepsWhatTheCallerIgnored) {
  if (!onPath("nohup")) GTEST_SKIP() << "no nohup command";
  for (const Start& start : kStarts) {
    for (const Given& given : kGiven) {
      SCOPED_TRACE(std::string(start.what) + ", " + given.what);
      Release rel;
      TempDir scripts;
      RunOptions options = withSignals(rel.runOptions(), given);
      if (!start.installer) {
        ASSERT_EQ(outputLines(rel.install().out), rel.success());
        ASSERT_EQ(::unlink(rel.record.c_str()), 0);
        options.cwd = rel.dir;
      }
      const std::string program =
          start.installer ? installerPath() : rel.dir + "go-pilvaxRestart-mac";
      std::vector<std::string> args = start.args;
      std::string command = program;
      if (given.viaNohup) {
        args.insert(args.begin(), program);
        command = "nohup";
      }
      const RunResult r = runWithArgs(scripts.path(), command, args, options);
      EXPECT_EQ(r.err, "");
      NodeRecord node;
      ASSERT_TRUE(readNodeRecord(rel.record, node)) << r.out;
      EXPECT_EQ(node.ignoredSignals, given.ignored);
      EXPECT_TRUE(node.signalMaskEmpty);
    }
  }
}

}  // namespace
