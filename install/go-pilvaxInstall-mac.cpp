#include "common/output.h"
#include "common/sys_file.h"
#include "common/process.h"
#include "install/install_sequence.h"

int main() {
  ensureStandardDescriptors();
  protectOutput();
  restoreChildStatus();
  runInstall();
  flushOutput();
  return 0;
}
