#include "common/node_launch.h"

const char* const exeFilename = "go-pilvax";
