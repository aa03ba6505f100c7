// Times one run of a program and reports its peak resident memory.
//
// usage: bench_timer [-C DIR] -- PROGRAM [ARG...]
//
// PROGRAM (searched on PATH) runs in DIR with standard input from /dev/null
// and standard output piped into "cat >/dev/null"; standard error is
// inherited. Prints one line, "SECONDS PEAK_RSS_KIB": the wall time from
// start to exit and ru_maxrss of the program and the children it waited for
// (wait4, so the cat is not counted). Exits 1 when the program did not exit 0.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/output.h"
#include "common/sys_file.h"

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool makePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// In a forked child: put `in` on 0 and `out` on 1, then exec. Never returns.
[[noreturn]] void execWith(int in, int out, const char* cwd, char** argv) {
  if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
  execvp(argv[0], argv);
  _exit(127);
}

int waitFor(pid_t pid, int& status, rusage* usage) {
  while (wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int fail(const std::string& line) {
  printLine({"bench_timer:", line});
  flushOutput();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cwd = nullptr;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "-C") {
    cwd = argv[i + 1];
    i += 2;
  }
  if (i >= argc || std::string(argv[i]) != "--" || i + 1 >= argc) {
    return fail("usage: bench_timer [-C DIR] -- PROGRAM [ARG...]");
  }
  char** program = argv + i + 1;

  Fd devNullIn, devNullOut;
  if (openFile("/dev/null", O_RDONLY, 0, devNullIn) != 0 ||
      openFile("/dev/null", O_WRONLY, 0, devNullOut) != 0) {
    return fail("cannot open /dev/null");
  }
  int fds[2];
  if (!makePipe(fds)) return fail("pipe failed");
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  flushOutput();

  char catName[] = "cat";
  char* catArgv[] = {catName, nullptr};
  const pid_t cat = fork();
  if (cat < 0) return fail("fork failed");
  if (cat == 0) execWith(readEnd.get(), devNullOut.get(), nullptr, catArgv);
  readEnd.reset();

  const double start = now();
  const pid_t child = fork();
  if (child < 0) return fail("fork failed");
  if (child == 0) execWith(devNullIn.get(), writeEnd.get(), cwd, program);
  writeEnd.reset();

  int status = 0;
  rusage usage{};
  const int err = waitFor(child, status, &usage);
  const double seconds = now() - start;
  int catStatus = 0;
  waitFor(cat, catStatus, nullptr);
  if (err != 0) return fail("wait4: " + systemDescription(err));
  if (WIFSIGNALED(status)) {
    return fail(std::string(program[0]) + " killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(std::string(program[0]) + " exited with status " +
                std::to_string(WEXITSTATUS(status)));
  }
#ifdef __APPLE__
  const long peakKib = static_cast<long>(usage.ru_maxrss / 1024);  // bytes there
#else
  const long peakKib = static_cast<long>(usage.ru_maxrss);
#endif
  char line[64];
  std::snprintf(line, sizeof line, "%.6f %ld", seconds, peakKib);
  printLine({line});
  flushOutput();
  return 0;
}
