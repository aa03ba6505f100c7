/*
 * Hands the command line, the fixed texts and runRestart to the shared programMain, whose return
 * value becomes the exit status.
 */
#include "common/program_args.h"
#include "restart/restart_sequence.h"

namespace {

// The name comes first, then the help text; adjacent literals join into one string, so line breaks
// need their own \n.
constexpr ProgramText kText = {
    "go-pilvaxRestart-mac",
    "Usage: go-pilvaxRestart-mac [--help | --version]\n"
    "\n"
    "Starts the installed node again as the installation recorded it in the\n"
    "file \"startupParameter\" in the working directory. Run it without\n"
    "arguments from inside the installation directory \"dir\".\n"
    "\n"
    "It deletes nothing; the installer, go-pilvaxInstall-mac, deletes \"dir\"\n"
    "with everything in it and makes it again on every run.\n"
    "\n"
    "Read more in the operator's guide, docs/operators.md in the project's\n"
    "sources; the vendor who sent the release can point you to it.\n"};

}  // namespace

int main(int argc, char** argv) { return programMain(argc, argv, kText, runRestart); }
