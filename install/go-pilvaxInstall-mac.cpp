#include "common/output.h"
#include "install/install_sequence.h"

int main() {
  ignoreBrokenPipe();
  runInstall();
  flushOutput();
  return 0;
}
