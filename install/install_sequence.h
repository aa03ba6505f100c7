#pragma once

/// The whole installation, run from the folder holding "config" and the
/// archive. Prints its lines; never fails other than by what it prints.
void runInstall();
