/*
 * Runs a program under test as a child process and gathers what it writes and how it ends.
 * startProgram prepares pipes, environment and argument vector, forks, and lets execChild turn the
 * options into process state before execve; StartedProgram then carries the pid and the read ends
 * to the caller. collectOutput drains those to end of file and only then reaps through
 * waitForExit; runProgram is the two in sequence. A failed descriptor, directory, identity or
 * limit step in the child shows as exit status 126, a failed execve as 127.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>

#include "common/sys_file.h"
#include "tests/support/temp_dir.h"

extern char** environ;

// The child inherits the test's signal dispositions and mask on purpose: a
// test can start a program with signals ignored or blocked to show that
// they do not reach the program's own children. A test that needs a signal
// at its default asks for it (RunOptions::defaultSignals).

namespace {

// Both ends are close-on-exec, so the program keeps just the copies dup2 puts on 0, 1 and 2.
// Otherwise it would hold the read end of its own output too.
bool makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void execChild(const char* program, const RunOptions& options, int in, int out,
                            int err, char* const* argv, char* const* envp) {
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  // Entered before the identity changes, so with the test's own rights. A relative program path is
  // resolved from here, since execve comes later.
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  if (options.noStdout) ::close(1);
  if (options.dropToUid >= 0) {
    auto id = static_cast<uid_t>(options.dropToUid);
    // Groups and gid go first: once setuid has made this an ordinary user, it may no longer change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(id)) != 0 ||
        ::setuid(id) != 0) {
      ::_exit(126);
    }
  }
  if (options.ignoreChildSignal) ::signal(SIGCHLD, SIG_IGN);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : options.defaultSignals) {
    ::signal(sig, SIG_DFL);
    sigaddset(&unblock, sig);
  }
  // Runs after the defaults, so a signal in both lists ends up ignored, though unblocked. Ignored
  // dispositions survive execve, which is how they reach the program.
  for (int sig : options.ignoredSignals) ::signal(sig, SIG_IGN);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
  if (options.addressSpaceMb > 0) {
    struct rlimit limit;
    // Megabytes to bytes: 512 << 20 is 536870912. Soft and hard limits are equal, so an
    // unprivileged program cannot raise its own.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.addressSpaceMb) << 20;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
  }
  if (options.fileSizeLimit > 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  }
  ::execve(program, argv, envp);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> buildEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto set = [&env](const std::string& entry) {
    // The name keeps its "=": "PATH=/bin" gives "PATH=", which cannot match an entry such as
    // "PATHS=x".
    std::string name = entry.substr(0, entry.find('=') + 1);
    for (std::string& existing : env) {
      if (existing.compare(0, name.size(), name) == 0) {
        existing = entry;
        return;
      }
    }
    env.push_back(entry);
  };
  for (const std::string& entry : options.extraEnv) set(entry);
  // Set last, so options.path wins over a PATH entry in extraEnv.
  if (options.replacePath) set("PATH=" + options.path);
  return env;
}

bool startProgram(const std::string& program, const RunOptions& options, StartedProgram& started) {
  int pipes[3][2];
  for (int i = 0; i < 3; ++i) {
    if (!makePipe(pipes[i])) {
      for (int j = 0; j < i; ++j) {
        ::close(pipes[j][0]);
        ::close(pipes[j][1]);
      }
      return false;
    }
  }
  // Standard input is an empty pipe rather than /dev/null, so a test can
  // tell whether a program hands its children /dev/null of its own accord.
  Fd inRead(pipes[0][0]), inWrite(pipes[0][1]);
  Fd outRead(pipes[1][0]), outWrite(pipes[1][1]);
  Fd errRead(pipes[2][0]), errWrite(pipes[2][1]);
  // Written before the fork, when nobody reads yet: data beyond the pipe's capacity would block
  // here for ever.
  if (writeAll(inWrite.get(), options.stdinData.data(), options.stdinData.size()) != 0) {
    return false;
  }
  // With the last write end closed before the fork, the program meets end of file right after the
  // data.
  inWrite.reset();
  if (options.closedStdout) outRead.reset();
  if (options.nonBlockingStdout) {
    ::fcntl(outWrite.get(), F_SETFL, ::fcntl(outWrite.get(), F_GETFL) | O_NONBLOCK);
  }
  if (options.stdoutFd >= 0) {
    outRead.reset();
    // The copy lands at 3 or above, clear of the descriptors the child overwrites, and the
    // caller's own descriptor stays open. The reset outRead leaves started.out invalid, so
    // collectOutput skips it.
    outWrite.reset(::fcntl(options.stdoutFd, F_DUPFD_CLOEXEC, 3));
    if (!outWrite.valid()) return false;
  }
  if (!options.stdoutFile.empty()) {
    outRead.reset();
    if (openFile(options.stdoutFile, O_WRONLY | O_APPEND | O_CREAT, 0644, outWrite) != 0) {
      return false;
    }
  }

  // Strings and pointer arrays are built before the fork because allocating in the child is not
  // async-signal-safe. Pointers are taken once each vector is complete, as growth could move the
  // strings.
  std::vector<std::string> env = buildEnvironment(options);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execChild(program.c_str(), options, inRead.get(), outWrite.get(), errWrite.get(), argv.data(),
              envp.data());
  }
  started.pid = pid;
  started.out = std::move(outRead);
  started.err = std::move(errRead);
  started.reaped = false;
  return true;
}

// The reaped flag makes a second call return at once instead of waiting on a pid the system may
// have given to another process.
bool waitForExit(StartedProgram& started) {
  while (!started.reaped) {
    if (::waitpid(started.pid, &started.status, 0) == started.pid) {
      started.reaped = true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

RunResult collectOutput(StartedProgram& started,
                        const std::function<void(const std::string&)>& onOutput) {
  RunResult result;
  Fd& outRead = started.out;
  Fd& errRead = started.err;
  // Both pipes are drained together, so neither can fill up and stall the child.
  while (outRead.valid() || errRead.valid()) {
    // Rebuilt each round, since the streams close independently. With output finished and errors
    // still open, n is 1 and slot 0 of all three arrays belongs to the error stream.
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (outRead.valid()) {
      fds[n] = {outRead.get(), POLLIN, 0};
      owners[n] = &outRead;
      sinks[n++] = &result.out;
    }
    if (errRead.valid()) {
      fds[n] = {errRead.get(), POLLIN, 0};
      owners[n] = &errRead;
      sinks[n++] = &result.err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[16 * 1024];
      ssize_t got = readRetry(fds[i].fd, buf, sizeof buf);
      // End of file and a read error both close the stream, which drops it from the next poll and
      // lets the loop end.
      if (got <= 0) {
        owners[i]->reset();
      } else {
        sinks[i]->append(buf, static_cast<size_t>(got));
        if (onOutput && sinks[i] == &result.out) onOutput(result.out);
      }
    }
  }
  outRead.reset();
  errRead.reset();

  // A failed wait leaves exitStatus -1 with termSignal 0, the same result runProgram gives when
  // the start failed; death by a signal has a nonzero termSignal.
  if (!waitForExit(started)) return result;
  if (WIFEXITED(started.status)) result.exitStatus = WEXITSTATUS(started.status);
  if (WIFSIGNALED(started.status)) result.termSignal = WTERMSIG(started.status);
  return result;
}

RunResult runProgram(const std::string& program, const RunOptions& options) {
  StartedProgram started;
  if (!startProgram(program, options, started)) return RunResult();
  return collectOutput(started);
}

// "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line, and empty output gives no
// lines.
std::vector<std::string> outputLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(out.substr(start));
      break;
    }
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

std::string programCopyForAnotherUser(const std::string& program, const std::string& path) {
  writeTestFile(path, fileBytes(program), 0755);
  return path;
}
