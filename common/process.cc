#include "common/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "common/close_inherited.h"
#include "common/inherited_signals.h"
#include "common/output.h"
#include "common/platform.h"
#include "common/sys_file.h"

extern char** environ;

namespace {

// As a shell decides: a regular file that this user may execute, so that a
// later PATH entry is tried when an earlier one is not ours to run.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (statPath(path, st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Owns the spawn attribute and file-action objects for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsErr_ = posix_spawn_file_actions_init(&actions_);
    attrErr_ = posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    if (actionsErr_ == 0) posix_spawn_file_actions_destroy(&actions_);
    if (attrErr_ == 0) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(int captureFd) {
    if (actionsErr_) return actionsErr_;
    if (attrErr_) return attrErr_;
    // The capture goes to 1 and 2 before 0 is replaced, in case it sits on 0.
    if (captureFd >= 0) {
      if (int err = posix_spawn_file_actions_adddup2(&actions_, captureFd, 1)) return err;
      if (int err = posix_spawn_file_actions_adddup2(&actions_, captureFd, 2)) return err;
    }
    if (int err = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
      return err;
    }
    if (int err = addCloseTheRest(&actions_, captureFd)) return err;

    // What the caller ignored stays ignored; what we set goes back to the default.
    sigset_t toDefault;
    signalsForDefault(toDefault);
    if (int err = posix_spawnattr_setsigdefault(&attr_, &toDefault)) return err;
    sigset_t none;
    sigemptyset(&none);
    if (int err = posix_spawnattr_setsigmask(&attr_, &none)) return err;
    const int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | spawnAttrFlags();
    return posix_spawnattr_setflags(&attr_, static_cast<short>(flags));
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int actionsErr_ = 0;
  int attrErr_ = 0;
};

}  // namespace

bool findOnPath(const std::string& name, std::string& found) {
  if (name.empty() || holdsNul(name)) return false;
  const char* path = std::getenv("PATH");
  if (!path || !*path) return false;
  std::string entries = path;
  size_t start = 0;
  for (;;) {
    size_t end = entries.find(':', start);
    std::string dirName = entries.substr(start, end == std::string::npos ? end : end - start);
    // An empty entry is the working directory; "./" keeps the result a path.
    std::string candidate;
    if (dirName.empty()) {
      candidate = "./" + name;
    } else {
      candidate = dirName;
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += name;
    }
    if (isExecutableFile(candidate)) {
      found = candidate;
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

namespace {

// The argument vector as exec takes it, pointing into argv; EINVAL when path
// or an argument holds a NUL byte, which would cut it short.
int execArguments(const std::string& path, const std::vector<std::string>& argv,
                  std::vector<char*>& args) {
  if (holdsNul(path)) return EINVAL;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    if (holdsNul(arg)) return EINVAL;
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  return 0;
}

}  // namespace

int spawnChild(const std::string& path, const std::vector<std::string>& argv, int captureFd,
               pid_t& pid) {
  std::vector<char*> args;
  if (int err = execArguments(path, argv, args)) return err;

  // A capture on 0..2 would be overwritten by the other actions; move it up.
  Fd movedCapture;
  if (captureFd >= 0 && captureFd <= 2) {
    int moved = ::fcntl(captureFd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    movedCapture.reset(moved);
    captureFd = moved;
  }

  SpawnSetup setup;
  if (int err = setup.prepare(captureFd)) return err;

  flushOutput();
  // Never the p-variant: it would hand a file without "#!" to /bin/sh.
  return posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), args.data(), environ);
}

int execProgram(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  if (int err = execArguments(path, argv, args)) return err;
  Fd null;
  if (int err = openFile("/dev/null", O_RDONLY, 0, null)) return err;

  flushOutput();
  restoreInheritedSignals();
  if (null.get() != 0 && ::dup2(null.get(), 0) < 0) {
    const int err = errno;
    protectOutput();
    return err;
  }
  // Ours are close-on-exec already; what we inherited is made so.
  markInheritedCloseOnExec();
  ::execve(path.c_str(), args.data(), environ);
  const int err = errno;
  protectOutput();
  return err;
}

bool runQuietly(const std::string& program, const std::vector<std::string>& args) {
  std::string path = program;
  if (program.find('/') == std::string::npos && !findOnPath(program, path)) return false;

  // Not a pipe read to its end: a background process the program leaves
  // behind could hold the write end open, and us with it, indefinitely.
  Fd sink;
  if (openFile("/dev/null", O_WRONLY, 0, sink) != 0) return false;

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  pid_t pid = -1;
  int err = spawnChild(path, argv, sink.get(), pid);
  sink.reset();
  if (err != 0) return false;

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void restoreChildStatus() { std::signal(SIGCHLD, SIG_DFL); }
