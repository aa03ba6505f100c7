#pragma once

// Runs a piece of a test in a forked child, optionally as the unprivileged
// user, so that permission checks bite even when the tests run as root.

#include <functional>
#include <string>

enum class ChildUser { Same, Nobody };

struct ChildRun {
  int status = -1;   // the body's result, or -1 (see runChild)
  std::string text;  // what the body left in its argument
};

/// Runs body in a forked child and waits for it. As ChildUser::Nobody a root
/// child first drops to group and user 65534 with no supplementary groups; a
/// child that is not root is subject to permission checks already and runs as
/// it is. status is the body's result (0..255), or -1 when the child could
/// not be started, could not drop its privileges, or did not exit normally
/// (killed by a signal, an alarm included). GoogleTest assertions inside body
/// are lost with the child: report through the result and the text instead.
ChildRun runChild(const std::function<int(std::string& text)>& body,
                  ChildUser user = ChildUser::Same);

/// runChild as ChildUser::Nobody without text: the body's result, or -1.
int runAsNobody(const std::function<int()>& body);
