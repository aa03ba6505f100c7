// The release bundle tool, run as a release engineer runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/json_codec.h"
#include "install/zip_format.h"
#include "install/zip_reader.h"
#include "release/sha256.h"
#include "tests/support/drop_privileges.h"
#include "tests/support/fault_shim_env.h"
#include "tests/support/macho_builder.h"
#include "tests/support/node_record.h"
#include "tests/support/run_program.h"
#include "tests/support/run_with_args.h"
#include "tests/support/temp_dir.h"

namespace {

// kMakeBundle is the tool under test; the other three are the programs it bundles in runs with
// --host-build.
const std::string kMakeBundle = MAKE_BUNDLE_PATH;
const std::string kInstaller = INSTALLER_PATH;
const std::string kRestarter = RESTARTER_PATH;
const std::string kStandIn = STAND_IN_NODE_PATH;

// The release's version is the one the programs were built with.
const std::string kVersion = PILVAX_BUILT_VERSION;
const std::string kFolder = "go-pilvax-" + kVersion + "-macos";
const std::string kArchive = kFolder + ".tar.gz";
// Printed first by a --host-build run once its command line is accepted, so tests put it ahead of
// the other expected lines.
const std::string kHostBuildWarning =
    "make_bundle: warning: --host-build: the programs are not checked for macOS; "
    "this release is for tests and demos on this machine, not for operators";

struct Inputs {
  TempDir t;
  std::string pilvaxJson = t / "pilvax.json";
  std::string bootnodes = t / "bootnodes";
  // The natively built programs, which only --host-build lets through.
  std::string node = kStandIn;
  std::string installer = kInstaller;
  std::string restarter = kRestarter;
  bool hostBuild = true;
  Inputs() {
    writeTestFile(pilvaxJson, "{\"config\":{\"chainId\":7}}\n");
    writeTestFile(bootnodes, "enode://ab@10.0.0.1:30303\n");
  }
  std::vector<std::string> args(const std::string& out, bool withBootnodes = true) const {
    std::vector<std::string> a = {"--node",      node,      "--restarter",   restarter,
                                  "--installer", installer, "--pilvax-json", pilvaxJson,
                                  "--version",   kVersion,  "--out",         out};
    if (withBootnodes) a.insert(a.end(), {"--bootnodes", bootnodes});
    if (hostBuild) a.push_back("--host-build");
    return a;
  }
  // The lines on standard error: the warning of a host build, then `line`.
  std::vector<std::string> errLines(const std::string& line = "") const {
    std::vector<std::string> lines;
    if (hostBuild) lines.push_back(kHostBuildWarning);
    if (!line.empty()) lines.push_back(line);
    return lines;
  }
  RunResult run(const std::vector<std::string>& a) const {
    return runWithArgs(t.path(), kMakeBundle, a);
  }
};

// What a successful run prints after any warning.
std::vector<std::string> madeLines(const std::string& out) {
  // Call this after the run: the third line is hashed from the archive on disk. Two spaces
  // separate hash and name, the form that sha256sum -c and shasum -c read.
  return {"release folder: " + out + "/" + kFolder, "archive: " + out + "/" + kArchive,
          sha256Hex(readTestFile(out + "/" + kArchive)) + "  " + kArchive};
}

// What a test compares of a zip entry: the metadata that unpacking depends on, and the unpacked
// bytes.
struct ListedEntry {
  std::string name;
  unsigned host;
  unsigned mode;  // type and permission bits
  uint16_t method;
  std::string data;
  // Comparing whole vectors with this also checks the order and the number of entries.
  bool operator==(const ListedEntry& o) const {
    return name == o.name && host == o.host && mode == o.mode && method == o.method &&
           data == o.data;
  }
};

// Reads the archive back in entry order and unpacks each entry in full. Failed expectations are
// recorded but do not stop the loop, so the caller still gets a list to compare.
std::vector<ListedEntry> listZip(const std::string& path) {
  std::vector<ListedEntry> out;
  ZipReader reader;
  EXPECT_TRUE(reader.open(path).ok()) << path;
  for (size_t i = 0; i < reader.entryCount(); ++i) {
    const ZipEntry& e = reader.entry(i);
    // The high byte of versionMadeBy names the system that wrote the entry, and for Unix the upper
    // 16 bits of externalAttrs hold the file mode: 0100755 << 16 comes back as 0100755.
    ListedEntry listed{std::string(reader.name(i)), static_cast<unsigned>(e.versionMadeBy >> 8),
                       e.externalAttrs >> 16, e.method, ""};
    EXPECT_TRUE(reader.openEntry(i).ok());
    char buf[64 * 1024];
    ssize_t got;
    while ((got = reader.readEntry(buf, sizeof buf)) > 0) listed.data.append(buf, got);
    // The loop ends on 0 at the end of the entry and also on a negative result, so this check
    // tells a fully read entry from one that failed midway.
    EXPECT_EQ(got, 0) << "damaged entry " << listed.name;
    out.push_back(listed);
  }
  return out;
}

// Unpacks a single gzip member held in memory and expects nothing to follow it.
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only; a bare zlib or raw deflate
  // stream fails in inflate.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  // zlib declares next_in without const, but inflate does not write through it, so casting const
  // away leaves gz unchanged.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[64 * 1024];
  int ret;
  // The input is handed over whole and the output buffer is emptied in each round. A truncated
  // stream therefore cannot make progress at its end: inflate returns Z_BUF_ERROR, the loop stops,
  // and the Z_STREAM_END check fails instead of the loop spinning.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced; the last
    // round usually fills just part of buf.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (ret == Z_OK);
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

// A tar entry as its header fields read, the text fields up to their NUL.
struct TarListed {
  // Numbers stay as the octal text found in the header, so a comparison also covers their zero
  // padding: "0000755" is not equal to "755".
  std::string name, mode, uid, gid, size, mtime;
  // In the ustar format '0' marks a regular file and '5' a directory.
  char type = 0;
  std::string magic, uname, gname, data;
  bool operator==(const TarListed& o) const {
    return name == o.name && mode == o.mode && uid == o.uid && gid == o.gid && size == o.size &&
           mtime == o.mtime && type == o.type && magic == o.magic && uname == o.uname &&
           gname == o.gname && data == o.data;
  }
};

// Walks the archive header by header: a 512-byte header, then the data padded to whole 512-byte
// blocks. The offsets below are those of the ustar header.
std::vector<TarListed> listTar(const std::string& tar) {
  std::vector<TarListed> out;
  // Cuts a field at its first NUL. A field that fills its whole width has none; find then returns
  // npos and the full width is kept.
  auto text = [&](size_t at, size_t width) {
    std::string field = tar.substr(at, width);
    return field.substr(0, field.find('\0'));
  };
  size_t at = 0;
  // A header starts with a name, so a zero first byte marks the end blocks. The size test keeps
  // the header reads inside the string when the archive is cut short.
  while (at + 512 <= tar.size() && tar[at] != '\0') {
    TarListed e;
    e.name = text(at, 100);
    e.mode = text(at + 100, 8);
    e.uid = text(at + 108, 8);
    e.gid = text(at + 116, 8);
    e.size = text(at + 124, 12);
    e.mtime = text(at + 136, 12);
    e.type = tar[at + 156];
    // Six bytes take in the NUL after "ustar". The older GNU form has a blank there, which would
    // stay in the text and fail the comparison.
    e.magic = text(at + 257, 6);
    e.uname = text(at + 265, 32);
    e.gname = text(at + 297, 32);
    // The size is octal text: "00000000031" is 25 bytes. stoull throws if the field does not start
    // with a number, which fails the test.
    const size_t size = std::stoull(e.size, nullptr, 8);
    e.data = tar.substr(at + 512, size);
    out.push_back(e);
    // Steps over the header and the data rounded up to blocks. For size 25 that is 512 + 1 * 512 =
    // 1024, for 513 it is 512 + 2 * 512 = 1536, and for a directory of size 0 just the 512 of the
    // header.
    at += 512 + (size + 511) / 512 * 512;
  }
  // From the first end block onward there may be nothing but zeros.
  EXPECT_EQ(tar.find_first_not_of('\0', at), std::string::npos) << "bytes after the end blocks";
  // tar pads an archive to records of 20 blocks, and 20 * 512 is 10240.
  EXPECT_EQ(tar.size() % 10240, 0u);
  return out;
}

TEST(Bundle, WritesTheReleaseTheSameWayEachTime) {
  Inputs in;
  for (bool withBootnodes : {true, false}) {
    SCOPED_TRACE(withBootnodes ? "with bootnodes" : "without bootnodes");
    const std::string first = in.t / (withBootnodes ? "one" : "one-short");
    const std::string second = in.t / (withBootnodes ? "two" : "two-short");
    for (const std::string& out : {first, second}) {
      RunResult r = in.run(in.args(out, withBootnodes));
      EXPECT_EQ(outputLines(r.out), madeLines(out));
      EXPECT_EQ(outputLines(r.err), in.errLines());
      EXPECT_EQ(r.exitStatus, 0);
    }
    const std::string folder = first + "/" + kFolder + "/";
    const std::string archive = readTestFile(first + "/" + kArchive);
    EXPECT_EQ(archive, readTestFile(second + "/" + kArchive));
    EXPECT_EQ(testFileMode(first + "/" + kArchive), 0644);

    const std::string zip = folder + "go-pilvaxInstall-mac.zip";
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
    EXPECT_TRUE(listZip(zip) == want);
    // The fixed timestamp: 1980-01-01 00:00 in the first local header.
    const std::string zipBytes = readTestFile(zip);
    EXPECT_EQ(zipfmt::le16(zipBytes.data() + zipfmt::local::kTime), 0);
    EXPECT_EQ(zipfmt::le16(zipBytes.data() + zipfmt::local::kDate), (1 << 5) | 1);

    EXPECT_EQ(readTestFile(folder + "go-pilvaxInstall-mac"), readTestFile(kInstaller));
    EXPECT_EQ(testFileMode(folder + "go-pilvaxInstall-mac"), 0755);
    EXPECT_EQ(testFileMode(zip), 0644);
    EXPECT_EQ(testFileMode(folder + "config"), 0600);
    EXPECT_EQ(testFileMode(folder + "SHA256SUMS"), 0644);
    EXPECT_EQ(testFileMode(folder + "OPERATORS.md"), 0644);
    std::string sums;
    for (const char* name :
         {"OPERATORS.md", "config", "go-pilvaxInstall-mac", "go-pilvaxInstall-mac.zip"}) {
      sums += sha256Hex(readTestFile(folder + name)) + "  " + name + "\n";
    }
    EXPECT_EQ(readTestFile(folder + "SHA256SUMS"), sums);

    // gzip: deflate, no name, time 0, Unix; the tar: the folder as on disk,
    // owner 0:0 without names, one fixed time.
    ASSERT_GT(archive.size(), 10u);
    EXPECT_EQ(archive.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    auto entry = [&](const std::string& name, const char* mode, char type) {
      const std::string data = type == '5' ? "" : readTestFile(folder + name);
      char size[16];
      std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(data.size()));
      TarListed e;
      e.name = kFolder + "/" + name;
      e.mode = mode;
      e.uid = e.gid = "0000000";
      e.size = size;
      e.mtime = "02263523000";  // 1980-01-01 00:00:00 UTC
      e.type = type;
      e.magic = "ustar";
      e.data = data;
      return e;
    };
    const std::vector<TarListed> wantTar = {
        entry("", "0000755", '5'),
        entry("OPERATORS.md", "0000644", '0'),
        entry("SHA256SUMS", "0000644", '0'),
        entry("config", "0000600", '0'),
        entry("go-pilvaxInstall-mac", "0000755", '0'),
        entry("go-pilvaxInstall-mac.zip", "0000644", '0'),
    };
    EXPECT_TRUE(listTar(gunzip(archive)) == wantTar);
  }
}

// What an operator does with the download: unpack it with tar, check it
// with the system's checksum tool, and fill in the config afterwards.
TEST(Bundle, TheArchiveUnpacksWithTarAndItsChecksumsVerify) {
  const std::vector<std::string> sha = sha256Command();
  if (sha.empty()) GTEST_SKIP() << "neither sha256sum nor shasum is installed";
  if (!onPath("tar")) GTEST_SKIP() << "no tar on PATH";
  Inputs in;
  const std::string out = in.t / "out";
  RunResult made = in.run(in.args(out));
  ASSERT_EQ(made.exitStatus, 0);
  const std::string unpacked = in.t / "operator/";
  ::mkdir(unpacked.c_str(), 0755);
  RunOptions at;
  at.cwd = unpacked;
  RunResult tar = runWithArgs(in.t.path(), "tar", {"-xzf", out + "/" + kArchive}, at);
  ASSERT_EQ(tar.exitStatus, 0) << tar.err;
  const std::string folder = unpacked + kFolder + "/";
  EXPECT_EQ(testFileMode(folder + "go-pilvaxInstall-mac"), 0755);
  EXPECT_EQ(testFileMode(folder + "config"), 0600);

  auto check = [&](const std::string& where, const std::string& list) {
    RunOptions options;
    options.cwd = where;
    std::vector<std::string> args(sha.begin() + 1, sha.end());
    args.insert(args.end(), {"-c", list});
    return runWithArgs(in.t.path(), sha[0], args, options);
  };
  RunResult ok = check(folder, "SHA256SUMS");
  EXPECT_EQ(ok.out,
            "OPERATORS.md: OK\nconfig: OK\ngo-pilvaxInstall-mac: OK\ngo-pilvaxInstall-mac.zip: OK\n");
  EXPECT_EQ(ok.exitStatus, 0) << ok.err;

  // The last line printed is the archive's own checksum line.
  writeTestFile(out + "/" + kArchive + ".sha256", outputLines(made.out).back() + "\n");
  RunResult archiveOk = check(out, kArchive + ".sha256");
  EXPECT_EQ(archiveOk.out, kArchive + ": OK\n");

  writeTestFile(folder + "config", "{\"dir\":\"/Users/ann/pilvax-node/\"}", 0600);
  RunResult edited = check(folder, "SHA256SUMS");
  EXPECT_EQ(outputLines(edited.out)[1], "config: FAILED");
  EXPECT_EQ(edited.exitStatus, 1);
}

// An operator with nothing but the tarball finds the guide that --help of
// both programs names, in a form read without following links.
TEST(Bundle, TheGuideBothProgramsNameIsInTheReleaseFolder) {
  Inputs in;
  const std::string out = in.t / "release";
  ASSERT_EQ(in.run(in.args(out)).exitStatus, 0);
  const std::string folder = out + "/" + kFolder + "/";
  for (const std::string& program : {folder + "go-pilvaxInstall-mac", kRestarter}) {
    SCOPED_TRACE(program);
    RunResult help = runWithArgs(in.t.path(), program, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("the operator's guide, OPERATORS.md"), std::string::npos) << help.out;
  }
  const std::string guide = readTestFile(folder + "OPERATORS.md");
  EXPECT_EQ(guide.rfind("# ", 0), 0u);
  EXPECT_EQ(guide.find("](#"), std::string::npos);
  EXPECT_NE(guide.find("Stopping the node"), std::string::npos);
}

TEST(Bundle, ConfigTemplateIsStringsAndStopsTheInstallerUntilFilledIn) {
  Inputs in;
  const std::string out = in.t / "release";
  ASSERT_EQ(in.run(in.args(out)).exitStatus, 0);
  const std::string folder = out + "/" + kFolder;
  parameter config;
  EXPECT_EQ(decodeJson(readTestFile(folder + "/config"), config), JsonVerdict::Fitting);
  // Below the home folder: a stock Mac lets its user create it without sudo.
  EXPECT_EQ(config.Dir, "/Users/YOUR-NAME/pilvax-node/");
  EXPECT_EQ(config.Port, "30315");
  EXPECT_EQ(config.Wsport, "8545");
  EXPECT_FALSE(config.Keystore.empty());
  EXPECT_EQ(config.Password, "");

  // Run as shipped but for a `dir` inside this test's folder: should the
  // installer ever take the empty password, it installs there, not below
  // /Users on the machine that runs the tests.
  const std::string text = readTestFile(folder + "/config");
  const std::string shippedDir = "\"" + config.Dir + "\"";
  const std::string dir = in.t / "YOUR-NAME/pilvax-node/";
  ASSERT_NE(text.find(shippedDir), std::string::npos);
  std::string pointed = text;
  pointed.replace(text.find(shippedDir), shippedDir.size(), "\"" + dir + "\"");
  writeTestFile(folder + "/config", pointed, 0600);
  RunOptions options;
  options.cwd = folder;
  RunResult r = runProgram(folder + "/go-pilvaxInstall-mac", options);
  EXPECT_EQ(r.out, "Please wait while installing\nconfig parameters cannot be empty\n");
  EXPECT_FALSE(testPathExists(in.t / "YOUR-NAME"));
}

// Goes the whole way: makes a bundle, fills in its config, runs the installer from the folder, and
// checks the command line the started node received.
TEST(Bundle, TheInstallerInstallsFromTheBundle) {
  Inputs in;
  const std::string out = in.t / "release";
  const std::string folder = out + "/" + kFolder;
  // The trailing slash matters: file names are appended directly, as in dir + "go-pilvax" below.
  const std::string dir = in.t / "node/";
  ASSERT_EQ(in.run(in.args(out)).exitStatus, 0);
  writeTestFile(in.t / "key.json", "{\"address\":\"00aa\"}");
  writeTestFile(folder + "/config", "{\"dir\":\"" + dir + "\",\"privatekey\":\"" +
                                        in.t / "key.json" +
                                        "\",\"Password\":\"pw\",\"port\":\"30315\","
                                        "\"wsport\":\"8545\"}");
  RunOptions options;
  options.cwd = folder;
  // The / operator binds tighter than +, so the record's path is joined first and then appended to
  // the variable's name and \"=\". readNodeRecord reads that same file below.
  options.extraEnv = {std::string(kNodeRecordEnv) + "=" + in.t / "record"};
  RunResult r = runProgram(folder + "/go-pilvaxInstall-mac", options);
  // The unzip lines follow the order of the zip entries, and the node address shown comes from the
  // bundled bootnodes file.
  EXPECT_EQ(r.out, "Please wait while installing\n" + dir +
                       "go-pilvaxInstall-mac.zip\n"
                       "unzip:  go-pilvax\nunzip:  go-pilvaxRestart-mac\nunzip:  pilvax.json\n"
                       "unzip:  bootnodes\nbootnodes:  enode://ab@10.0.0.1:30303\n"
                       "Installed and started successfully\n");
  NodeRecord node;
  ASSERT_TRUE(readNodeRecord(in.t / "record", node));
  // Has to stop the test on a mismatch, since element 19, the last one, is read below.
  ASSERT_EQ(node.argv.size(), 20u);
  EXPECT_EQ(node.argv[0], dir + "go-pilvax");
  EXPECT_EQ(node.argv[19], "enode://ab@10.0.0.1:30303");
}

// Without --host-build every program must be a universal macOS executable
// whose slices are all signed.
TEST(Bundle, ReleasesOnlyMacosExecutables) {
  MachOShape unsignedArm64;
  unsignedArm64.codeSignature = false;
  MachOShape x86;
  x86.cpuType = macho::kCpuX86_64;
  x86.codeSignature = false;
  MachOShape ios;
  ios.platform = macho::kPlatformIos;
  MachOShape noPlatform;
  noPlatform.platformCommand = 0;
  MachOShape dylib;
  dylib.fileType = 6;
  // Signed under the names they ship with; a node may carry any name.
  const std::string universal = universalMachO("go-pilvax");
  const std::string installer = universalMachO("go-pilvaxInstall-mac", versionMark(kVersion));
  const std::string restarter = universalMachO("go-pilvaxRestart-mac", versionMark(kVersion));
  const size_t arm64Code = 4096;  // where fatMachO puts the first slice
  std::string flippedCode = universal;
  flippedCode[arm64Code + 5000] ^= 1;
  std::string flippedHash = installer;
  flippedHash[arm64Code + machofixture::kFirstPageHash] ^= 1;
  MachOShape shortSpace;
  shortSpace.identifier = "go-pilvax";
  const size_t nodeSignature = thinMachO(shortSpace).size() - machofixture::kSignatureBlob;
  shortSpace.signatureSpaceShort = 10;
  MachOShape shortCover;
  shortCover.identifier = "go-pilvax";
  shortCover.codeLimit = 4096;
  MachOShape arm64Restarter;
  arm64Restarter.identifier = "go-pilvaxRestart-mac";
  arm64Restarter.embedded = versionMark(kVersion);
  MachOShape x86Signed = arm64Restarter;
  x86Signed.cpuType = macho::kCpuX86_64;
  std::string x86Changed = thinMachO(x86Signed);
  x86Changed[100] ^= 1;
  const std::string kElf = std::string(1, '\x7f') + "ELF\x02\x01\x01";
  std::string cut = universal;
  cut.resize(cut.size() - 10);

  const std::string needsBoth =
      "; a macOS release needs both arm64 and x86_64 (a universal binary)";
  struct Case {
    const char* name;
    std::string node, installer, restarter;
    std::string line;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"universal", universal, installer, restarter, ""},
      {"ELF node", kElf, installer, restarter,
       "make_bundle: node is an ELF file, not a macOS executable"},
      {"script node", "#!/bin/sh\n", installer, restarter,
       "make_bundle: node is a script, not a macOS executable"},
      {"other node", "hello", installer, restarter,
       "make_bundle: node is not a Mach-O file, so not a macOS executable"},
      {"thin arm64 node", thinMachO(), installer, restarter,
       "make_bundle: node holds arm64 only" + needsBoth},
      {"thin x86_64 node", thinMachO(x86), installer, restarter,
       "make_bundle: node holds x86_64 only" + needsBoth},
      {"unsigned x86_64 slice", fatMachO({thinMachO(), thinMachO(x86)}),
       installer, restarter,
       "make_bundle: the x86_64 slice of node has no code signature: codesign --verify refuses "
       "the file and notarization with it"},
      {"unsigned arm64 slice", fatMachO({thinMachO(unsignedArm64), thinMachO(x86)}), installer,
       restarter,
       "make_bundle: the arm64 slice of node has no code signature: Apple Silicon kills it at its "
       "first run, the installer's init (\"build chainNode failure\")"},
      {"iOS slice", fatMachO({thinMachO(ios), thinMachO(x86)}), installer, restarter,
       "make_bundle: the arm64 slice of node is built for iOS, not macOS"},
      {"no platform", fatMachO({thinMachO(noPlatform), thinMachO(x86)}), installer, restarter,
       "make_bundle: the arm64 slice of node names no platform (no LC_BUILD_VERSION), so "
       "nothing says it runs on macOS"},
      {"library slice", fatMachO({thinMachO(dylib), thinMachO(x86)}), installer, restarter,
       "make_bundle: the arm64 slice of node is a dynamic library, not an executable"},
      {"truncated node", cut, installer, restarter,
       "make_bundle: node is a damaged Mach-O file: slice 2 (x86_64) lies outside the file"},
      {"ELF installer", universal, kElf, restarter,
       "make_bundle: installer is an ELF file, not a macOS executable"},
      {"unsigned restarter", universal, installer,
       fatMachO({thinMachO(unsignedArm64), thinMachO(x86)}),
       "make_bundle: the arm64 slice of restarter has no code signature: Apple Silicon kills it "
       "at its first run"},
      {"node's code changed after signing", flippedCode, installer, restarter,
       "make_bundle: the arm64 slice of node has a bad code signature: page 2 of 2 does not "
       "match its hash"},
      {"installer's signature changed", universal, flippedHash, restarter,
       "make_bundle: the arm64 slice of installer has a bad code signature: page 1 of 2 does "
       "not match its hash"},
      {"node's signature cut short", fatMachO({thinMachO(shortSpace), thinMachO(x86)}),
       installer, restarter,
       "make_bundle: the arm64 slice of node has a bad code signature: the signature is cut "
       "short: its blob claims " +
           std::to_string(nodeSignature) + " bytes, the space for it holds " +
           std::to_string(nodeSignature - 10)},
      {"node's signature covers part of the code",
       fatMachO({thinMachO(shortCover), thinMachO(x86)}), installer, restarter,
       "make_bundle: the arm64 slice of node has a bad code signature: the signature covers the "
       "code up to byte 4096, but the code runs up to byte 6000, where the signature starts"},
      {"installer linked under another name", universal, universal, restarter,
       "make_bundle: the arm64 slice of installer has a bad code signature: the signature names "
       "'go-pilvax', not 'go-pilvaxInstall-mac'"},
      {"installer built as another version", universal,
       universalMachO("go-pilvaxInstall-mac", versionMark("0.9")), restarter,
       "make_bundle: --version is " + kVersion +
           ", but installer was built as version 0.9 (build it with -DPILVAX_VERSION=" + kVersion +
           ", or give --version 0.9)"},
      {"restarter without a version mark", universal, installer,
       universalMachO("go-pilvaxRestart-mac"),
       "make_bundle: restarter carries no version mark, so its version cannot be compared with " +
           kVersion},
      {"restarter's x86_64 signature checked too", universal, installer,
       fatMachO({thinMachO(arm64Restarter), x86Changed}),
       "make_bundle: the x86_64 slice of restarter has a bad code signature: page 1 of 2 does "
       "not match its hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.hostBuild = false;
    in.node = in.t / "go-pilvax";
    in.installer = in.t / "installer";
    in.restarter = in.t / "restarter";
    writeTestFile(in.node, c.node, 0755);
    writeTestFile(in.installer, c.installer, 0755);
    writeTestFile(in.restarter, c.restarter, 0755);
    const std::string out = in.t / "out";
    RunResult r = in.run(in.args(out));
    if (c.line.empty()) {
      EXPECT_EQ(outputLines(r.out), madeLines(out));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(listZip(out + "/" + kFolder + "/go-pilvaxInstall-mac.zip").front().data, c.node);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(outputLines(r.err), std::vector<std::string>{c.line});
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_FALSE(testPathExists(out));
    }
  }
}

TEST(Bundle, RefusesBadInvocations) {
  const std::string usage =
      "usage: make_bundle --node PATH --restarter PATH --installer PATH --pilvax-json PATH "
      "[--bootnodes PATH] --version VERSION --out DIR [--host-build], or make_bundle --check "
      "PROGRAM";
  const std::string badVersion =
      "make_bundle: --version must be 1 to 40 letters, digits, '.', '_' or '-', starting with a "
      "letter or digit";
  Inputs in;
  ::mkdir((in.t / "full").c_str(), 0755);
  writeTestFile(in.t / "full/edited", "keep me");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  auto without = [&](const std::string& flag) {
    std::vector<std::string> a = in.args(in.t / "out-a");
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == flag) a.erase(a.begin() + i, a.begin() + i + 2);
    }
    return a;
  };
  auto withVersion = [&](const std::string& version) {
    std::vector<std::string> a = in.args(in.t / "out-a");
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == "--version") a[i + 1] = version;
    }
    return a;
  };
  std::vector<std::string> missingNode = in.args(in.t / "out-a");
  missingNode[1] = in.t / "none";
  std::vector<std::string> twice = in.args(in.t / "out-a");
  twice.push_back("--host-build");
  const std::vector<Case> cases = {
      {"nothing", {}, {"make_bundle: missing --node", usage}},
      {"no --out", without("--out"), {"make_bundle: missing --out", usage}},
      {"no --version", without("--version"), {"make_bundle: missing --version", usage}},
      {"unknown flag", {"--verbose", "1"}, {"make_bundle: unknown argument --verbose", usage}},
      {"flag without value", {"--node"}, {"make_bundle: --node needs a value", usage}},
      {"flag twice", {"--node", "a", "--node", "b"}, {"make_bundle: --node given twice", usage}},
      {"--host-build twice", twice, {"make_bundle: --host-build given twice", usage}},
      {"--check without a program", {"--check"}, {"make_bundle: --check needs a value", usage}},
      {"--check with more", {"--check", "a", "--out", "b"},
       {"make_bundle: --check takes one program, nothing else", usage}},
      {"empty version", withVersion(""), {kHostBuildWarning, badVersion}},
      {"version with a slash", withVersion("1/2"), {kHostBuildWarning, badVersion}},
      {"version going up", withVersion(".."), {kHostBuildWarning, badVersion}},
      {"version like a flag", withVersion("-rc1"), {kHostBuildWarning, badVersion}},
      {"version too long", withVersion(std::string(41, '1')), {kHostBuildWarning, badVersion}},
      {"missing input",
       missingNode,
       {kHostBuildWarning, "make_bundle: open " + in.t / "none" + ": no such file or directory"}},
      {"folder not empty",
       in.args(in.t / "full"),
       {kHostBuildWarning, "make_bundle: " + in.t / "full" + " exists and is not empty"}},
      {"version other than the programs'",
       withVersion("9.9.9"),
       {kHostBuildWarning, "make_bundle: --version is 9.9.9, but installer was built as version " +
                               kVersion + " (build it with -DPILVAX_VERSION=9.9.9, or give --version " +
                               kVersion + ")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = in.run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(outputLines(r.err), c.lines);
    // A usage error ends with the usage line and status 2.
    EXPECT_EQ(r.exitStatus, c.lines.back() == usage ? 2 : 1);
  }
  EXPECT_EQ(readTestFile(in.t / "full/edited"), "keep me");
  EXPECT_FALSE(testPathExists(in.t / "out-a"));
}

// What make_bundle --check says of one program: nothing when it would go
// into a release, else the line that says why; the identifier is the file's name.
TEST(Bundle, ChecksOneProgramUnderItsFileName) {
  Inputs in;
  std::string changed = universalMachO("go-pilvaxInstall-mac");
  MachOShape arm64;
  arm64.identifier = "go-pilvaxInstall-mac";
  MachOShape x86;
  x86.cpuType = macho::kCpuX86_64;
  x86.codeSignature = false;
  changed[4096 + 5000] ^= 1;
  struct Case {
    const char* name;
    std::string file, bytes;
    std::vector<std::string> lines;
  };
  const std::string renamed = in.t / "renamed";
  const std::string edited = in.t / "edited/go-pilvaxInstall-mac";
  ::mkdir((in.t / "edited").c_str(), 0755);
  const std::vector<Case> cases = {
      {"as built", in.t / "go-pilvaxInstall-mac", universalMachO("go-pilvaxInstall-mac"), {}},
      {"renamed", renamed, universalMachO("go-pilvaxInstall-mac"),
       {"make_bundle: the arm64 slice of " + renamed +
        " has a bad code signature: the signature names 'go-pilvaxInstall-mac', not 'renamed'"}},
      {"changed after signing", edited, changed,
       {"make_bundle: the arm64 slice of " + edited +
        " has a bad code signature: page 2 of 2 does not match its hash"}},
      {"x86_64 slice as the linker left it", in.t / "unsigned/go-pilvaxInstall-mac",
       fatMachO({thinMachO(arm64), thinMachO(x86)}),
       {"make_bundle: the x86_64 slice of " + in.t / "unsigned/go-pilvaxInstall-mac" +
        " has no code signature: codesign --verify refuses the file and notarization with it"}},
  };
  ::mkdir((in.t / "unsigned").c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeTestFile(c.file, c.bytes, 0755);
    RunResult r = in.run({"--check", c.file});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(outputLines(r.err), c.lines);
    EXPECT_EQ(r.exitStatus, c.lines.empty() ? 0 : 1);
  }
}

TEST(Bundle, HelpSaysWhatItMakesAndTheExitStatuses) {
  Inputs in;
  for (const char* flag : {"--help", "-h"}) {
    RunResult r = in.run({flag});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(outputLines(r.out).front().rfind("usage: make_bundle --node PATH", 0), 0u);
    EXPECT_NE(r.out.find("Exit status: 0 made (or passed), 1 refused or failed"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2 a usage error"), std::string::npos);
  }
}

// A write that fails, at once or only at its close (as NFS and SMB report a
// store that failed), fails the release with its line and status 1: no file
// appears under that name, no temporary one is left, no archive line is
// printed, and no archive is there unless the folder is whole.
TEST(Bundle, AFailedWriteOrCloseLeavesNoFileUnderItsName) {
  if (faultShimEnv().empty()) GTEST_SKIP() << "the fault shim needs LD_PRELOAD";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string file;  // the one that fails, below the output folder
    std::string op, reason;
  };
  const std::string folder = kFolder + "/";
  const std::vector<Case> cases = {
      {"disk full in the install archive",
       {"FAULT_ENOSPC_AFTER=1000", "FAULT_ENOSPC_PATH=go-pilvaxInstall-mac.zip"},
       folder + "go-pilvaxInstall-mac.zip", "write", "no space left on device"},
      {"the checksums fail at close", {"FAULT_CLOSE_PATH=SHA256SUMS"}, folder + "SHA256SUMS",
       "close", "input/output error"},
      {"the archive fails at close", {"FAULT_CLOSE_PATH=.tar.gz"}, kArchive, "close",
       "input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    const std::string out = in.t / "out";
    // Set by env, so that the shell that starts the tool does not take the
    // shim for itself.
    std::vector<std::string> command = c.env;
    for (const std::string& v : faultShimEnv()) command.push_back(v);
    command.push_back(kMakeBundle);
    for (const std::string& arg : in.args(out)) command.push_back(arg);
    RunResult r = runWithArgs(in.t.path(), "env", command);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(outputLines(r.err),
              in.errLines("make_bundle: " + c.op + " " + out + "/" + c.file + ": " + c.reason));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_FALSE(testPathExists(out + "/" + c.file));
    EXPECT_FALSE(testPathExists(out + "/" + kArchive));
    RunResult left = runWithArgs(in.t.path(), "find", {out, "-name", "*.partial"});
    EXPECT_EQ(left.out, "");
  }
}

// An input that is a pipe is read to its end however slowly it is fed; one
// that cannot end (a device) or is no file is refused. Never a short file.
TEST(Bundle, ReadsPipesToTheirEndAndRefusesWhatIsNoFile) {
  const std::string json = "{\"config\":{\"chainId\":7}}\n";
  {
    SCOPED_TRACE("a FIFO fed later, in two parts");
    Inputs in;
    ASSERT_EQ(::unlink(in.pilvaxJson.c_str()), 0);
    ASSERT_EQ(::mkfifo(in.pilvaxJson.c_str(), 0600), 0);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int fd = -1;
      // Non-blocking until the reader is there, so that a tool that never
      // opens the FIFO cannot hang the test.
      for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = ::open(in.pilvaxJson.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      const size_t half = json.size() / 2;
      (void)!::write(fd, json.data(), half);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      (void)!::write(fd, json.data() + half, json.size() - half);
      ::close(fd);
    });
    const std::string out = in.t / "out";
    RunResult r = in.run(in.args(out));
    writer.join();
    EXPECT_EQ(outputLines(r.out), madeLines(out));
    EXPECT_EQ(outputLines(r.err), in.errLines());
    EXPECT_EQ(r.exitStatus, 0);
    if (r.exitStatus == 0) {
      EXPECT_EQ(listZip(out + "/" + kFolder + "/go-pilvaxInstall-mac.zip")[2].data, json);
    }
  }
  if (onPath("bash")) {
    SCOPED_TRACE("process substitution");
    Inputs in;
    const std::string out = in.t / "out";
    std::string command = "exec '" + kMakeBundle + "'";
    std::vector<std::string> a = in.args(out);
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0 && a[i - 1] == "--pilvax-json") {
        command += " <(sleep 0.3; printf '%s' '" + json + "')";
      } else {
        command += " '" + a[i] + "'";
      }
    }
    RunResult r = runWithArgs(in.t.path(), "bash", {"-c", command});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    if (r.exitStatus == 0) {
      EXPECT_EQ(listZip(out + "/" + kFolder + "/go-pilvaxInstall-mac.zip")[2].data, json);
    }
  }
  if (onPath("bash") && onPath("yes")) {
    SCOPED_TRACE("a pipe that never ends");
    Inputs in;
    const std::string out = in.t / "out";
    std::string command = "exec '" + kMakeBundle + "'";
    std::vector<std::string> a = in.args(out);
    for (size_t i = 0; i < a.size(); ++i) {
      command += i > 0 && a[i - 1] == "--pilvax-json" ? " <(exec yes)" : " '" + a[i] + "'";
    }
    RunResult r = runWithArgs(in.t.path(), "bash", {"-c", command});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(": file too large\n"), std::string::npos) << r.err;
    EXPECT_FALSE(testPathExists(out));
  }
  Inputs in;
  const std::string folder = in.t / "folder";
  ::mkdir(folder.c_str(), 0755);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/dev/null", "make_bundle: /dev/null is a character device, not a file to bundle"},
      {folder, "make_bundle: " + folder + " is a directory, not a file to bundle"},
  };
  for (const auto& [input, line] : refused) {
    SCOPED_TRACE(input);
    std::vector<std::string> a = in.args(in.t / "out");
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == "--bootnodes") a[i + 1] = input;
    }
    RunResult r = in.run(a);
    EXPECT_EQ(outputLines(r.err), in.errLines(line));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_FALSE(testPathExists(in.t / "out"));
  }
}

// Another user who owns the output folder, or may write to it, could swap
// the archive after its checksum is printed: such a folder is refused, also
// through a link, and nothing is written into it.
TEST(Bundle, RefusesAnOutputFolderOthersCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr int kNobody = 65534;
  Inputs in;
  const std::string tool = programCopyForAnotherUser(kMakeBundle, in.t / "make_bundle");
  // The build folder may be out of that user's reach.
  in.node = programCopyForAnotherUser(in.node, in.t / "node");
  in.installer = programCopyForAnotherUser(in.installer, in.t / "installer");
  in.restarter = programCopyForAnotherUser(in.restarter, in.t / "restarter");
  auto folder = [&](const std::string& name, int uid, mode_t mode) {
    const std::string path = in.t / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string shared = folder("shared", 0, 0777);
  ASSERT_EQ(::symlink(shared.c_str(), (in.t / "link").c_str()), 0);
  const std::string taken = "), who could change the release after it is made";
  struct Case {
    const char* name;
    std::string out;
    std::string line;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"root's folder open to all", shared,
       "make_bundle: " + shared + " belongs to another user (uid 0" + taken},
      {"a link to it", in.t / "link",
       "make_bundle: " + in.t / "link" + " belongs to another user (uid 0" + taken},
      {"own folder open to all", folder("mine-0777", kNobody, 0777),
       "make_bundle: " + in.t / "mine-0777" + " may be written by others (mode 0777" + taken},
      {"own folder open to the group", folder("mine-0770", kNobody, 0770),
       "make_bundle: " + in.t / "mine-0770" + " may be written by others (mode 0770" + taken},
      {"own folder, own writes only", folder("mine-0755", kNobody, 0755), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.dropToUid = kNobody;
    RunResult r = runWithArgs(in.t.path(), tool, in.args(c.out), options);
    EXPECT_EQ(outputLines(r.out), c.line.empty() ? madeLines(c.out) : std::vector<std::string>{});
    EXPECT_EQ(outputLines(r.err), in.errLines(c.line));
    EXPECT_EQ(r.exitStatus, c.line.empty() ? 0 : 1);
    if (!c.line.empty()) {
      EXPECT_FALSE(testPathExists(c.out + "/" + kArchive));
    }
  }
}

}  // namespace
