#include "install/install_lines.h"

#include <cerrno>

#include "common/error_text.h"
#include "common/node_launch.h"
#include "install/install_values.h"
#include "install/zip_errors.h"

std::string installLineText(InstallLine line, const std::string& reason) {
  switch (line) {
    case InstallLine::kNone:
      return {};
    case InstallLine::kConfigEmpty:
      return "config parameters cannot be empty";
    case InstallLine::kGetDirError:
      return "get dir error![" + (reason.empty() ? systemDescription(ENOMEM) : reason) + "]";
    case InstallLine::kRemoveError:
      return "Remove pilvaxNetwork error!";
    case InstallLine::kMkdirError:
      return "mkdir error!";
    case InstallLine::kPasswordFailed:
      return "Password write failed";
    case InstallLine::kAuthorizationFailure:
      return "authorization failure";
    case InstallLine::kBuildFailure:
      return "build chainNode failure";
    case InstallLine::kCopyKeystoreError:
      return "copy keystore error";
    case InstallLine::kReadPrivateKeyError:
      return "read privateKey error";
    // "Adderss": the system's own spelling, which operators and their
    // scripts know it by.
    case InstallLine::kAddressError:
      return "get account Adderss error";
    case InstallLine::kOpenBootnodesError:
      return "open bootnodes error";
    case InstallLine::kGetBootnodesError:
      return "get bootnodes error";
    // As the reader's status made it.
    case InstallLine::kZipFailure:
      return reason.empty() ? zipErrorText({ZipError::kNoMemory, 0}, tmpZip) : reason;
    case InstallLine::kParameterFailed:
      return "parameterJson write failed";
    // Memory running out gives the form a failed start has.
    case InstallLine::kStartFailure:
      return reason.empty() ? pathErrorText("fork/exec", dir + exeFilename, ENOMEM) : reason;
  }
  return {};
}
