#include "common/program_args.h"
#include "restart/restart_sequence.h"

namespace {

constexpr ProgramText kText = {
    "go-pilvaxRestart-mac",
    "Usage: go-pilvaxRestart-mac [--foreground | --help | --version]\n"
    "\n"
    "Starts the installed node again as the installation recorded it in the\n"
    "file \"startupParameter\" in the working directory. Run it without\n"
    "arguments from inside the installation directory \"dir\". It starts no\n"
    "second node while one of this installation runs.\n"
    "\n"
    "  --foreground  Become the node instead of starting it and ending: the\n"
    "                same process, with the same command line. For launchd\n"
    "                or another supervisor, which then holds the node itself:\n"
    "                its signals reach the node, and its exit status is the\n"
    "                node's. A failure before the node runs prints its line\n"
    "                and exits with status 1.\n"
    "\n"
    "It deletes nothing; the installer, go-pilvaxInstall-mac, deletes \"dir\"\n"
    "with everything in it and makes it again on every run.\n"
    "\n"
    "Read more in the operator's guide, OPERATORS.md in the release folder the\n"
    "installation came from (docs/operators.md in the project's sources).\n"};

constexpr ProgramOption kForeground = {"--foreground", runRestartInForeground};

}  // namespace

int main(int argc, char** argv) {
  return programMain(argc, argv, kText, runRestart, &kForeground);
}
