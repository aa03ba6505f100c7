// The release bundle tool, run as a release engineer runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/json_codec.h"
#include "install/zip_format.h"
#include "install/zip_reader.h"
#include "tests/support/node_record.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kMakeBundle = MAKE_BUNDLE_PATH;
const std::string kInstaller = INSTALLER_PATH;
const std::string kRestarter = RESTARTER_PATH;
const std::string kStandIn = STAND_IN_NODE_PATH;

std::string shellQuoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// runProgram passes no arguments, so a script in the folder carries them.
RunResult makeBundle(const TempDir& t, const std::vector<std::string>& args) {
  std::string script = "#!/bin/sh\nexec " + shellQuoted(kMakeBundle);
  for (const std::string& arg : args) script += " " + shellQuoted(arg);
  writeTestFile(t / "make-bundle.sh", script + "\n", 0755);
  return runProgram(t / "make-bundle.sh");
}

struct Inputs {
  TempDir t;
  std::string pilvaxJson = t / "pilvax.json";
  std::string bootnodes = t / "bootnodes";
  Inputs() {
    writeTestFile(pilvaxJson, "{\"config\":{\"chainId\":7}}\n");
    writeTestFile(bootnodes, "enode://ab@10.0.0.1:30303\n");
  }
  std::vector<std::string> args(const std::string& out, bool withBootnodes = true) const {
    std::vector<std::string> a = {"--node",      kStandIn,   "--restarter",   kRestarter,
                                  "--installer", kInstaller, "--pilvax-json", pilvaxJson,
                                  "--out",       out};
    if (withBootnodes) a.insert(a.end(), {"--bootnodes", bootnodes});
    return a;
  }
};

struct ListedEntry {
  std::string name;
  unsigned host;
  unsigned mode;  // type and permission bits
  uint16_t method;
  std::string data;
  bool operator==(const ListedEntry& o) const {
    return name == o.name && host == o.host && mode == o.mode && method == o.method &&
           data == o.data;
  }
};

std::vector<ListedEntry> listArchive(const std::string& path) {
  std::vector<ListedEntry> out;
  ZipReader reader;
  EXPECT_TRUE(reader.open(path).ok()) << path;
  for (size_t i = 0; i < reader.entryCount(); ++i) {
    const ZipEntry& e = reader.entry(i);
    ListedEntry listed{std::string(reader.name(i)), static_cast<unsigned>(e.versionMadeBy >> 8),
                       e.externalAttrs >> 16, e.method, ""};
    EXPECT_TRUE(reader.openEntry(i).ok());
    char buf[64 * 1024];
    ssize_t got;
    while ((got = reader.readEntry(buf, sizeof buf)) > 0) listed.data.append(buf, got);
    EXPECT_EQ(got, 0) << "damaged entry " << listed.name;
    out.push_back(listed);
  }
  return out;
}

TEST(Bundle, WritesTheReleaseFolderTheSameWayEachTime) {
  Inputs in;
  for (bool withBootnodes : {true, false}) {
    SCOPED_TRACE(withBootnodes ? "with bootnodes" : "without bootnodes");
    const std::string first = in.t / (withBootnodes ? "one" : "one-short");
    const std::string second = in.t / (withBootnodes ? "two" : "two-short");
    for (const std::string& out : {first, second}) {
      RunResult r = makeBundle(in.t, in.args(out, withBootnodes));
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.exitStatus, 0);
    }
    const std::string zip = "/go-pilvaxInstall-mac.zip";
    EXPECT_EQ(readTestFile(first + zip), readTestFile(second + zip));

    std::vector<ListedEntry> want = {
        {"go-pilvax", zipfmt::kHostUnix, 0100755, zipfmt::kMethodDeflate, readTestFile(kStandIn)},
        {"go-pilvaxRestart-mac", zipfmt::kHostUnix, 0100755, zipfmt::kMethodDeflate,
         readTestFile(kRestarter)},
        {"pilvax.json", zipfmt::kHostUnix, 0100644, zipfmt::kMethodDeflate,
         readTestFile(in.pilvaxJson)},
    };
    if (withBootnodes) {
      want.push_back({"bootnodes", zipfmt::kHostUnix, 0100644, zipfmt::kMethodDeflate,
                      readTestFile(in.bootnodes)});
    }
    EXPECT_TRUE(listArchive(first + zip) == want);

    // The fixed timestamp: 1980-01-01 00:00 in the first local header.
    const std::string bytes = readTestFile(first + zip);
    EXPECT_EQ(zipfmt::le16(bytes.data() + zipfmt::local::kTime), 0);
    EXPECT_EQ(zipfmt::le16(bytes.data() + zipfmt::local::kDate), (1 << 5) | 1);

    EXPECT_EQ(readTestFile(first + "/go-pilvaxInstall-mac"), readTestFile(kInstaller));
    EXPECT_EQ(testFileMode(first + "/go-pilvaxInstall-mac"), 0755);
    EXPECT_EQ(testFileMode(first + zip), 0644);
    EXPECT_EQ(testFileMode(first + "/config"), 0600);
    EXPECT_EQ(readTestFile(first + "/config"), readTestFile(second + "/config"));
  }
}

TEST(Bundle, ConfigTemplateIsStringsAndStopsTheInstallerUntilFilledIn) {
  Inputs in;
  const std::string out = in.t / "release";
  ASSERT_EQ(makeBundle(in.t, in.args(out)).exitStatus, 0);
  parameter config;
  EXPECT_EQ(decodeJson(readTestFile(out + "/config"), config), JsonVerdict::Fitting);
  EXPECT_EQ(config.Port, "30315");
  EXPECT_EQ(config.Wsport, "8545");
  EXPECT_FALSE(config.Dir.empty());
  EXPECT_FALSE(config.Keystore.empty());
  EXPECT_EQ(config.Password, "");

  RunOptions options;
  options.cwd = out;
  RunResult r = runProgram(out + "/go-pilvaxInstall-mac", options);
  EXPECT_EQ(r.out, "Please wait while installing\nconfig parameters cannot be empty\n");
  EXPECT_FALSE(testPathExists(config.Dir));
}

TEST(Bundle, TheInstallerInstallsFromTheBundle) {
  Inputs in;
  const std::string out = in.t / "release";
  const std::string dir = in.t / "node/";
  ASSERT_EQ(makeBundle(in.t, in.args(out)).exitStatus, 0);
  writeTestFile(in.t / "key.json", "{\"address\":\"00aa\"}");
  writeTestFile(out + "/config", "{\"dir\":\"" + dir + "\",\"privatekey\":\"" + in.t / "key.json" +
                                     "\",\"Password\":\"pw\",\"port\":\"30315\","
                                     "\"wsport\":\"8545\"}");
  RunOptions options;
  options.cwd = out;
  options.extraEnv = {std::string(kNodeRecordEnv) + "=" + in.t / "record"};
  RunResult r = runProgram(out + "/go-pilvaxInstall-mac", options);
  EXPECT_EQ(r.out, "Please wait while installing\n" + dir +
                       "go-pilvaxInstall-mac.zip\n"
                       "unzip:  go-pilvax\nunzip:  go-pilvaxRestart-mac\nunzip:  pilvax.json\n"
                       "unzip:  bootnodes\nbootnodes:  enode://ab@10.0.0.1:30303\n"
                       "Installed and started successfully\n");
  NodeRecord node;
  ASSERT_TRUE(readNodeRecord(in.t / "record", node));
  ASSERT_EQ(node.argv.size(), 20u);
  EXPECT_EQ(node.argv[0], dir + "go-pilvax");
  EXPECT_EQ(node.argv[19], "enode://ab@10.0.0.1:30303");
}

TEST(Bundle, RefusesBadInvocations) {
  const std::string usage =
      "usage: make_bundle --node PATH --restarter PATH --installer PATH --pilvax-json PATH "
      "[--bootnodes PATH] --out DIR";
  Inputs in;
  ::mkdir((in.t / "full").c_str(), 0755);
  writeTestFile(in.t / "full/edited", "keep me");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  std::vector<std::string> noOut = in.args("x");
  noOut.resize(noOut.size() - 4);  // drops --out and --bootnodes
  std::vector<std::string> missingNode = in.args(in.t / "out-a");
  missingNode[1] = in.t / "none";
  const std::vector<Case> cases = {
      {"nothing", {}, {"make_bundle: missing --node", usage}},
      {"no --out", noOut, {"make_bundle: missing --out", usage}},
      {"unknown flag", {"--verbose", "1"}, {"make_bundle: unknown argument --verbose", usage}},
      {"flag without value", {"--node"}, {"make_bundle: --node needs a value", usage}},
      {"flag twice", {"--node", "a", "--node", "b"}, {"make_bundle: --node given twice", usage}},
      {"missing input",
       missingNode,
       {"make_bundle: open " + in.t / "none" + ": no such file or directory"}},
      {"folder not empty",
       in.args(in.t / "full"),
       {"make_bundle: " + in.t / "full" + " exists and is not empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = makeBundle(in.t, c.args);
    EXPECT_EQ(outputLines(r.out), c.lines);
    EXPECT_EQ(r.exitStatus, 1);
  }
  EXPECT_EQ(readTestFile(in.t / "full/edited"), "keep me");
  EXPECT_FALSE(testPathExists(in.t / "out-a"));
}

}  // namespace
