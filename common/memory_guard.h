#pragma once

#include <string>

/// Runs `steps`, which keeps `stepLine` at the line its current step prints
/// when it fails. Should memory run out, that line is printed in place of a
/// crash and the steps end there; nothing escapes.
void runGuarded(void (*steps)(std::string& stepLine));
