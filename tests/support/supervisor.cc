/*
 * Holds one job at a time: until wait() reaps it, start() refuses and signal() can reach it.
 */
#include "tests/support/supervisor.h"

#include <csignal>

bool Supervisor::start() {
  if (job_.pid > 0 && !job_.reaped) return false;
  job_ = StartedProgram();
  return startProgram(program_, options_, job_);
}

bool Supervisor::signal(int sig) const {
  return job_.pid > 0 && !job_.reaped && ::kill(job_.pid, sig) == 0;
}
