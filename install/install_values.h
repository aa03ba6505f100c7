#pragma once

#include <string>

// The installer's program-wide values: set once by the sequence, then only read.

extern const char* const portDefault;    // "30315"
extern const char* const wsportDefault;  // "8545"
/// The install archive's file name: exeFilename + "Install-mac.zip".
extern const std::string tmpZip;

extern std::string dir;        // installation directory, ends with "/"
extern std::string keystore;   // the user's account key file
extern std::string port;       // peer port, configured or default
extern std::string wsport;     // websocket port, configured or default
extern std::string bootnodes;  // bootnode list, first line feed removed
