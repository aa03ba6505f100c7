#include "common/inherited_signals.h"

#ifndef NSIG
#define NSIG 65
#endif

namespace {

bool noted = false;
bool ignoredAtStart[NSIG] = {};

bool ignoredNow(int sig) {
  struct sigaction current;
  // Signals the C library keeps for itself refuse the query.
  if (::sigaction(sig, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void noteInheritedSignals() {
  for (int sig = 1; sig < NSIG; ++sig) ignoredAtStart[sig] = ignoredNow(sig);
  noted = true;
}

void signalsForDefault(sigset_t& set) {
  sigfillset(&set);
  if (!noted) return;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (ignoredAtStart[sig] && ignoredNow(sig)) sigdelset(&set, sig);
  }
}

void restoreInheritedSignals() {
  sigset_t toDefault;
  signalsForDefault(toDefault);
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sigismember(&toDefault, sig) != 1) continue;
    // Refused only for the signals the C library keeps, which exec resets anyway.
    (void)::sigaction(sig, &byDefault, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
