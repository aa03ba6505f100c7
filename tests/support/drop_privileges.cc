/*
 * Runs a test body in a forked child and returns two things to the parent: a number through the
 * exit status and text through a pipe. The child writes one marker byte before calling the body,
 * so the parent can tell a body that returned 127 from a child that failed to drop its privileges.
 */
#include "tests/support/drop_privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_file.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kStarted = 'k';  // first byte from a child that is ready to run the body

bool dropToNobody() {
  if (::geteuid() != 0) return true;
  // Groups change first, because after setuid the process no longer has the right to change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    return false;
  }
  return ::geteuid() == kNobody && ::getegid() == kNobody;
}

}  // namespace

ChildRun runChild(const std::function<int(std::string& text)>& body, ChildUser user) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    readEnd.reset();
    if (user == ChildUser::Nobody && !dropToNobody()) ::_exit(127);
    if (writeAll(writeEnd.get(), &kStarted, 1) != 0) ::_exit(127);
    std::string text;
    int result = body(text);
    (void)writeAll(writeEnd.get(), text.data(), text.size());
    // _exit: the parent's buffers and GoogleTest's state are not ours to flush.
    ::_exit(result & 0xff);
  }

  // While the parent holds a write end open, the read below never reaches end of file.
  writeEnd.reset();
  std::string got;
  (void)readToEnd(readEnd.get(), got);
  int wstatus = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid || !WIFEXITED(wstatus) || got.empty() || got[0] != kStarted) return run;
  run.status = WEXITSTATUS(wstatus);
  run.text = got.substr(1);
  return run;
}

int runAsNobody(const std::function<int()>& body) {
  return runChild([&](std::string&) { return body(); }, ChildUser::Nobody).status;
}
