#pragma once

// The release an operator unpacks and runs the installer in, for the
// end-to-end tests. T/release/ holds "config" and the archive, T/key.json
// is the user's key file, T/node/ the installation directory the config
// names, and the stand-in node inside the archive writes what it was
// started with to T/record. Nothing here asserts: the tests compare.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "release/zip_writer.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

/// The archive's name, in the release folder and in the installation directory.
extern const char* const kReleaseZip;  // "go-pilvaxInstall-mac.zip"
/// The usual archive's files, in its order.
extern const std::vector<std::string> kReleaseFiles;
/// The usual archive's bootnode list, without its line feed.
extern const char* const kReleaseBootnodes;
/// What the usual config and key file give.
extern const char* const kReleasePassword;
extern const char* const kReleasePort;
extern const char* const kReleaseWsport;
extern const char* const kReleaseAddress;
extern const char* const kReleaseKeyBytes;

/// The uid and gid of the unprivileged user the permission tests run as.
constexpr uid_t kNobody = 65534;

/// The name the user database gives uid, or "uid N" (as the installer names owners).
std::string testUserName(uid_t uid);
/// " belongs to OWNER, not to RUNNER, who runs the installer", by the two uids.
std::string notTheRunners(uid_t owner, uid_t runner);

/// The built programs, as the build names them.
const std::string& installerPath();
const std::string& restarterPath();
const std::string& standInNodePath();

/// The usual archive's entries, stored: `node` as go-pilvax (the stand-in
/// node's bytes unless given), the restarter, pilvax.json, and bootnodes
/// holding `bootnodes` (the usual list and a line feed unless given; none
/// when nullptr).
std::vector<ZipBuildEntry> releaseEntries();
std::vector<ZipBuildEntry> releaseEntries(const std::string& node);
std::vector<ZipBuildEntry> releaseEntries(const std::string& node, const char* bootnodes);

/// A config naming dir and key with the usual password; `more` follows the
/// password (the usual ports unless given) and `first` leads the members.
std::string releaseConfig(const std::string& dir, const std::string& key);
std::string releaseConfig(const std::string& dir, const std::string& key, const std::string& more,
                          const std::string& first = "");

struct Release {
  TempDir t;
  std::string folder = t / "release/";
  std::string dir = t / "node/";  // as the config names it
  std::string key = t / "key.json";
  std::string keyBytes = kReleaseKeyBytes;
  std::string record = t / "record";  // the stand-in node's; its init run's has ".init"
  std::string config;                 // as last written
  std::vector<ZipBuildEntry> entries = releaseEntries();
  std::string archive;  // as last written
  /// cwd is the release folder; runOptions() adds the record's and a
  /// probe's variables ahead of extraEnv, so that the test's own win.
  RunOptions options;

  /// The key file (0600), a config naming dir and the key, and the archive
  /// of `entries`. dirBelowT, when given, replaces "node/".
  Release();
  explicit Release(const std::string& dirBelowT);

  void writeConfig(const std::string& text);
  /// releaseConfig for dir and key (this one's unless given).
  void configure(const std::string& installDir);
  void configure(const std::string& installDir, const std::string& keyPath);
  void writeKey(const std::string& bytes);
  /// Writes `entries` as the archive.
  void writeArchive();
  void writeArchive(const std::vector<ZipBuildEntry>& replacing);

  /// Runs the installer in the release folder (as options.dropToUid, a copy
  /// of it that user can reach).
  RunResult install() const;
  /// options with the stand-in node's record and probe, for a run of any program.
  RunOptions runOptions() const;

  /// The lines of a run that extracts `entries` into dir, then those of a
  /// complete installation.
  std::vector<std::string> head() const;
  std::vector<std::string> success() const;
  std::vector<std::string> entryNames() const;
};

/// "Please wait while installing", then `after`.
std::vector<std::string> installerLines(const std::vector<std::string>& after);
/// The same as standard output: every line with its line feed.
std::string installerOutput(const std::vector<std::string>& after);
/// Every line with its line feed.
std::string joinLines(const std::vector<std::string>& lines);
/// The extraction's lines: the archive's path in dir, then one per name.
std::vector<std::string> unzipLines(const std::string& dir,
                                    const std::vector<std::string>& names = kReleaseFiles);
/// "unzip:  NAME" for each name.
std::vector<std::string> unzipEntryLines(const std::vector<std::string>& names = kReleaseFiles);
/// The last two lines of a run on the usual archive.
std::vector<std::string> startedLines();

/// a, then b.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b);

/// The node's argument vector as the installer and the restarter start it.
std::vector<std::string> nodeVector(const std::string& dir, const std::string& port,
                                    const std::string& wsport, const std::string& address,
                                    const std::string& bootnodes);
/// startupParameter's text; bootJson is the list as JSON escapes it.
std::string startupJson(const std::string& dir, const std::string& address,
                        const std::string& bootJson, const std::string& port,
                        const std::string& wsport);

/// Every path below root ("" for root) with its type, mode and content or
/// link target, links never followed.
std::map<std::string, std::string> treeSnapshot(const std::string& root);

/// path with every link resolved, or empty.
std::string resolvedPath(const std::string& path);
/// Where a tool is found on PATH; aborts the test binary when it is not.
std::string toolPath(const std::string& name);
