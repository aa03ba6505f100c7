#pragma once

/// Loads "./startupParameter" and starts the node again; prints one line.
void runRestart();

/// The same checks, then becomes the node in this process (--foreground):
/// returns only when the node did not run, with exit status 1, after the
/// line the restarter prints for the failure.
int runRestartInForeground();
