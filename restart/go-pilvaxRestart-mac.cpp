#include "common/output.h"
#include "common/sys_file.h"
#include "restart/restart_sequence.h"

int main() {
  ensureStandardDescriptors();
  protectOutput();
  runRestart();
  flushOutput();
  return 0;
}
