#include "restart/restart_sequence.h"

void runRestart() {}
