#include "common/output.h"
#include "common/process.h"
#include "install/install_sequence.h"

int main() {
  ignoreBrokenPipe();
  restoreChildStatus();
  runInstall();
  flushOutput();
  return 0;
}
