#pragma once

#include <string>

/// Every line the installation sequence prints of its own, to stop the run
/// or to go on after: operators and their scripts know them by these exact
/// texts, so each is written only in installLineText.
enum class InstallLine {
  kNone,                  // nothing to print: the step went on
  kConfigEmpty,           // "config parameters cannot be empty"
  kGetDirError,           // "get dir error![REASON]"
  kRemoveError,           // "Remove pilvaxNetwork error!"
  kMkdirError,            // "mkdir error!"
  kPasswordFailed,        // "Password write failed"
  kAuthorizationFailure,  // "authorization failure": cp or chmod failed
  kBuildFailure,          // "build chainNode failure"
  kCopyKeystoreError,     // "copy keystore error"
  kReadPrivateKeyError,   // "read privateKey error"
  kAddressError,          // "get account Adderss error"
  kOpenBootnodesError,    // "open bootnodes error"
  kGetBootnodesError,     // "get bootnodes error"
  kZipFailure,            // the archive reader's "zip: ..." line, REASON
  kParameterFailed,       // "parameterJson write failed"
  kStartFailure,          // startNode's own text, REASON
};

/// The text of `line`. kGetDirError, kZipFailure and kStartFailure hold
/// `reason`, the one the step gave; an empty reason means that memory ran
/// out within the step. Empty for kNone.
std::string installLineText(InstallLine line, const std::string& reason = "");
