#include "common/process.h"
#include "common/program_args.h"
#include "install/install_sequence.h"

namespace {

constexpr ProgramText kText = {
    "go-pilvaxInstall-mac",
    "Usage: go-pilvaxInstall-mac [--help | --version]\n"
    "\n"
    "Installs the node from go-pilvaxInstall-mac.zip as the file \"config\" in\n"
    "the working directory says, and starts it. Run it without arguments from\n"
    "the release folder.\n"
    "\n"
    "Every run first deletes the directory \"dir\" named in config with\n"
    "everything in it, the node's chain data included, and makes it again.\n"
    "A directory that holds anything an installation does not leave is\n"
    "refused and left as it is.\n"
    "\n"
    "Read more in the operator's guide, OPERATORS.md, which lies beside this\n"
    "program in the release folder (docs/operators.md in the project's sources).\n"};

// Passed to programMain as a function, so nothing is installed by main itself. restoreChildStatus
// must stay ahead of runInstall, so that it takes effect before the first step of the
// installation.
void install() {
  restoreChildStatus();
  runInstall();
}

}  // namespace

int main(int argc, char** argv) { return programMain(argc, argv, kText, install); }
