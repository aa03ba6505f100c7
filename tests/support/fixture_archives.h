#pragma once

#include <string>
#include <vector>

/// An archive in tests/fixtures/, made by an archiver other than this
/// project's writer. Each holds the four files of tests/fixtures/src/ in
/// the order of kFixtureFiles, and may hold more.
struct FixtureArchive {
  const char* file;
  /// Directories its extraction makes, as "name/"; its other extra entries
  /// are skipped without a line.
  std::vector<std::string> directories;
};

/// go-pilvax, go-pilvaxRestart-mac, pilvax.json, bootnodes.
extern const std::vector<std::string> kFixtureFiles;

/// Every fixture archive.
const std::vector<FixtureArchive>& fixtureArchives();

/// The path of `name` below tests/fixtures/ in the source tree.
std::string fixturePath(const std::string& name);
