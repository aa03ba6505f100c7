#pragma once

// The signal dispositions a program was started with. Its children start
// with them, as after a plain exec: what the caller ignored (nohup's
// SIGHUP, a shell's SIGINT for a background job) stays ignored, and what
// the program set for itself does not reach them.

#include <csignal>

/// Notes which signals the program was started with ignored. Called first
/// in main, before the program sets any disposition of its own.
void noteInheritedSignals();

/// The signals a child is to start at their default: every one but those
/// the program was started with ignored and still ignores. So the
/// program's handlers and its own ignoring of SIGPIPE and SIGXFSZ are not
/// handed on; nor is an ignored signal the program took for itself
/// (SIGALRM for its write timer, SIGCHLD in the installer), which starts
/// at its default. Every signal when nothing was noted.
void signalsForDefault(sigset_t& set);

/// For an exec in place of a spawn: sets the signals of signalsForDefault
/// to their default in this process and unblocks every signal.
void restoreInheritedSignals();
