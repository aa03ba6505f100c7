#pragma once

/// Loads "./startupParameter" and starts the node again; prints one line.
void runRestart();
