/*
 * Defines the installer's shared values: fixed defaults, the archive name, and strings empty until
 * the sequence fills them.
 */
#include "install/install_values.h"

#include "common/node_launch.h"

const char* const portDefault = "30315";
const char* const wsportDefault = "8545";
const std::string tmpZip = std::string(exeFilename) + "Install-mac.zip";

std::string dir;
std::string keystore;
std::string port;
std::string wsport;
std::string bootnodes;
