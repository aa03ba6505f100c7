/*
 * Lists the fixture archives in a table built on the first call and returned by reference, and
 * forms paths by plain concatenation, so FIXTURES_DIR has to end in a slash.
 */
#include "tests/support/fixture_archives.h"

const std::vector<std::string> kFixtureFiles = {"go-pilvax", "go-pilvaxRestart-mac", "pilvax.json",
                                                "bootnodes"};

const std::vector<FixtureArchive>& fixtureArchives() {
  static const std::vector<FixtureArchive> archives = {
      {"infozip-deflate.zip", {}},  {"infozip-zip64.zip", {}},
      {"infozip-streamed.zip", {}}, {"infozip-sfx.zip", {}},
      {"python-zipfile.zip", {"extras/"}}, {"python-macos-style.zip", {}},
  };
  return archives;
}

std::string fixturePath(const std::string& name) { return std::string(FIXTURES_DIR) + name; }
