#include "install/install_sequence.h"

void runInstall() {}
