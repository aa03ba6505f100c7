#include "common/output.h"
#include "restart/restart_sequence.h"

int main() {
  ignoreBrokenPipe();
  runRestart();
  flushOutput();
  return 0;
}
