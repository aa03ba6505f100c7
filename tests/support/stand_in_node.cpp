// Plays the node for tests and the demo: writes down what it was started
// with and ends, at once or when the test lets it (node_record.h). Invoked
// as "init <jsonfile> --datadir <dir>" it plays the node's init run
// instead. It prints nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "common/sys_file.h"
#include "tests/support/node_record.h"

#ifndef NSIG
#define NSIG 65
#endif

#if defined(__SANITIZE_ADDRESS__)
#define STAND_IN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STAND_IN_ASAN 1
#endif
#endif

#ifdef STAND_IN_ASAN
// The sanitizer runtime would otherwise install handlers of its own before
// main and the record could not tell them from what the launcher left behind.
extern "C" __attribute__((used)) const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif

namespace {

std::string workingDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

bool stdinIsDevNull() {
  struct stat in;
  struct stat null;
  if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
  return in.st_dev == null.st_dev && in.st_ino == null.st_ino;
}

// Taken first, before this program opens anything of its own.
NodeRecord observe(int argc, char** argv) {
  NodeRecord record;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) record.openFds.push_back(fd);
  }
  for (int i = 0; i < argc; ++i) record.argv.emplace_back(argv[i]);
  record.cwd = workingDirectory();
  record.stdinIsDevNull = stdinIsDevNull();
  record.pgid = static_cast<long>(::getpgrp());
  record.pid = static_cast<long>(::getpid());
  if (const char* probe = std::getenv(kNodeProbeEnv)) {
    record.probeEnvSet = true;
    record.probeEnv = probe;
  }
  // Reading the mask means setting one; the old one goes straight back.
  const mode_t creationMask = ::umask(077);
  ::umask(creationMask);
  record.umask = static_cast<long>(creationMask);
  sigset_t mask;
  sigemptyset(&mask);
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  record.signalMaskEmpty = true;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) record.signalMaskEmpty = false;
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action;
    // Signals the C library keeps for itself refuse the query; skip them.
    if (sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler != SIG_DFL) record.ignoredSignals.push_back(sig);
  }
  return record;
}

bool makeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    int err = makeOneDirectory(prefix, 0755);
    if (err != 0 && err != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

int envNumber(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  NodeRecord record = observe(argc, argv);
  const char* recordPath = std::getenv(kNodeRecordEnv);

  if (argc == 5 && std::string(argv[1]) == "init" && std::string(argv[3]) == "--datadir") {
    if (recordPath) writeNodeRecord(std::string(recordPath) + ".init", record);
    std::string dataDir = argv[4];
    if (!makeDirectories(dataDir) || !makeDirectories(dataDir + "/keystore")) return 1;
    return envNumber(kInitExitEnv);
  }

  if (recordPath) writeNodeRecord(recordPath, record);
  if (const char* gate = std::getenv(kNodeGateEnv)) {
    Fd gateFd;
    std::string ignored;
    if (openFile(gate, O_RDONLY, 0, gateFd) == 0) (void)readToEnd(gateFd.get(), ignored);
  }
  for (unsigned left = static_cast<unsigned>(envNumber(kNodeStayEnv)); left > 0;) {
    left = ::sleep(left);
  }
  return envNumber(kNodeExitEnv);
}
