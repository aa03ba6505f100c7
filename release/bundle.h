#pragma once

// Assembling a macOS release: a folder holding the installer, the install
// archive, a config template, the operator's guide and SHA256SUMS, and beside
// it one gzip tar of that folder. Every byte depends only on the inputs'
// bytes and the version (fixed entry order, modes and times, no owner names),
// so a release can be rebuilt and compared. Nothing is printed here: each
// failure comes back as the text of the one line the tool prints.

#include <optional>
#include <string>

/// What one run is given: paths of the inputs, the version, the folder to
/// write into.
struct BundleRequest {
  std::string node, restarter, installer, pilvaxJson;
  std::optional<std::string> bootnodes;
  std::string version;
  std::string out;
  /// Programs built for this machine, for tests and demos: no macOS checks.
  bool hostBuild = false;
};

/// Where the release went, and the archive's own checksum line.
struct BundleMade {
  std::string folder;
  std::string archive;
  std::string archiveSumLine;  // "<64 hex digits>  NAME.tar.gz"
};

/// Why a release was not made or a program cannot go into one, as the text
/// printed after "make_bundle: ".
struct BundleError {
  std::string text;
};

/// Reads every input, checks the programs and the version, packs the release
/// and writes it below request.out. On failure nothing is left under a final
/// name, and the files already written are removed.
std::optional<BundleError> makeBundle(const BundleRequest& request, BundleMade& made);

/// The macOS checks of one program, with the signature's identifier taken
/// from the file's name.
std::optional<BundleError> checkProgram(const std::string& path);

/// The longest --version taken.
constexpr size_t kMaxBundleVersion = 40;
