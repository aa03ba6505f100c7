// Writes the benchmark archives, the same bytes on every run:
//   big-deflated.zip  one large executable-like entry, deflated, plus small files
//   small-files.zip   20,000 files of 1-20 KB in 200 directories
//   big-stored.zip    the large entry stored, plus the same small files
//   install.zip       with --node and --restarter: a complete install archive whose
//                     node is the given program padded to the large entry's size
//
// usage: make_bench_archives OUT_DIR [--big-mib N] [--node PATH --restarter PATH]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/synthetic_bytes.h"
#include "common/error_text.h"
#include "common/file_read.h"
#include "common/output.h"
#include "common/sys_file.h"
#include "release/zip_writer.h"

namespace {

// Far above the node and restarter programs a benchmark packs.
constexpr size_t kMaxArgumentFile = size_t{1} << 30;

using Entries = std::vector<ZipBuildEntry>;

// The stored flag defaults to off, and writeBigArchive passes it only for the large entry, so
// companions and small files always go through zipFile.
ZipBuildEntry entry(const std::string& name, const std::string& data, unsigned mode,
                    bool stored = false) {
  return stored ? zipStoredFile(name, data, mode) : zipFile(name, data, mode);
}

// Has its own fixed seed, so the text is the same in every archive, whatever other generators have
// drawn. Each of the three lines holds 128 random hex digits, and the host's last number runs from
// 1 to 3.
std::string bootnodesText() {
  SyntheticBytes gen(7);
  std::string text;
  for (int i = 0; i < 3; ++i) {
    text += "enode://";
    for (int j = 0; j < 128; ++j) text.push_back("0123456789abcdef"[gen.between(0, 15)]);
    text += "@10.0.0." + std::to_string(i + 1) + ":30315\n";
  }
  return text;
}

// The companions of the node in every install-like archive.
void addCompanions(Entries& entries, const std::string& restarter) {
  // One generator feeds the restarter bytes, the licence and the pages in that order, so adding,
  // moving or resizing a draw changes everything after it. When a real restarter is given the
  // binary draw is skipped, and the texts then differ from those in the other archives.
  SyntheticBytes gen(3);
  std::string data = restarter;
  if (data.empty()) gen.appendBinary(data, 1536 * 1024);
  entries.push_back(entry("go-pilvaxRestart-mac", data, 0755));
  const std::string genesis =
      "{\"config\":{\"chainId\":8848,\"homesteadBlock\":0,\"eip150Block\":0},"
      "\"difficulty\":\"0x400\",\"gasLimit\":\"0x8000000\",\"alloc\":{}}\n";
  entries.push_back(entry("pilvax.json", genesis, 0644));
  entries.push_back(entry("bootnodes", bootnodesText(), 0644));
  data.clear();
  gen.appendText(data, 18 * 1024);
  entries.push_back(entry("LICENSE", data, 0644));
  entries.push_back(zipDirectory("docs/"));
  for (int i = 0; i < 6; ++i) {
    // appendText adds to what is there, so without the clear each page would also contain the one
    // before.
    data.clear();
    gen.appendText(data, gen.between(2048, 12288));
    entries.push_back(entry("docs/page" + std::to_string(i) + ".txt", data, 0644));
  }
}

// The archive is built whole in memory before anything is written. The ratio printed is input
// bytes over archive bytes, so 3,000,000 bytes packed into 1,000,000 show as 3.00:1.
bool writeAndReport(const std::string& path, const Entries& entries, std::string& error) {
  uint64_t bytes = 0;
  for (const ZipBuildEntry& e : entries) bytes += e.data.size();
  const std::string archive = buildZip(entries);
  if (int err = writeWholeFile(path, archive, 0644)) {
    error = pathErrorText("write", path, err);
    return false;
  }
  char line[200];
  std::snprintf(line, sizeof line, "%6zu entries %11llu bytes -> %11zu (%.2f:1)", entries.size(),
                static_cast<unsigned long long>(bytes), archive.size(),
                static_cast<double>(bytes) / static_cast<double>(archive.size()));
  printLine({path, line});
  return true;
}

bool writeBigArchive(const std::string& path, const std::string& big, bool stored,
                     const std::string& restarter, std::string& error) {
  Entries entries = {entry("go-pilvax", big, 0755, stored)};
  addCompanions(entries, restarter);
  return writeAndReport(path, entries, error);
}

bool writeSmallFiles(const std::string& path, std::string& error) {
  Entries entries;
  SyntheticBytes gen(5);
  char name[32];
  for (int d = 0; d < 200; ++d) {
    std::snprintf(name, sizeof name, "d%03d/", d);
    // Copied out because the inner loop reuses the name buffer for file names.
    const std::string folder = name;
    entries.push_back(zipDirectory(folder));
    for (int f = 0; f < 100; ++f) {
      std::string data;
      // The size is drawn before the contents and from the same generator, so swapping the two
      // would change the output.
      const size_t size = gen.between(1024, 20 * 1024);
      // Half source-like text, half object-like bytes.
      if (f % 2 == 0) {
        gen.appendText(data, size);
      } else {
        gen.appendBinary(data, size);
      }
      // Numbering runs on across folders, which keeps base names unique: folder 3, file 7 becomes
      // d003/f00307.dat.
      std::snprintf(name, sizeof name, "f%05d.dat", d * 100 + f);
      entries.push_back(entry(folder + name, data, 0644));
    }
  }
  return writeAndReport(path, entries, error);
}

bool readArgument(const std::string& path, std::string& out, std::string& error) {
  FileRead read = readBoundedFile(path, kMaxArgumentFile, FileKinds::kAny);
  if (!read.whole()) {
    error = pathErrorText(read.op, path, read.errorNumber());
    return false;
  }
  out = std::move(read.bytes);
  return true;
}

int usage() {
  printLine({"usage: make_bench_archives OUT_DIR [--big-mib N] [--node PATH --restarter PATH]"});
  flushOutput();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string out = argv[1];
  if (out.back() != '/') out += '/';
  size_t bigMib = 150;
  std::string nodePath, restarterPath;
  // Options are taken in pairs, and the loop stops short of a last flag that has no value; the
  // parity test below catches that case.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--big-mib") {
      bigMib = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--node") {
      nodePath = argv[i + 1];
    } else if (flag == "--restarter") {
      restarterPath = argv[i + 1];
    } else {
      return usage();
    }
  }
  // The program name, OUT_DIR and whole pairs make argc even, so "OUT_DIR --big-mib" with argc 3
  // is refused. strtoul returns 0 for text that is not a number, so that is refused too, as is one
  // of the two paths without the other.
  if (argc % 2 != 0 || bigMib == 0 || nodePath.empty() != restarterPath.empty()) return usage();

  std::string error;
  std::string big;
  SyntheticBytes gen(1);
  // The shift turns MiB into bytes: the default 150 becomes 157,286,400.
  gen.appendBinary(big, bigMib << 20);
  // Both large archives share the same bytes and differ only in how they are held. The chain stops
  // at the first failure, so error describes that one.
  bool ok = writeBigArchive(out + "big-deflated.zip", big, false, "", error) &&
            writeSmallFiles(out + "small-files.zip", error) &&
            writeBigArchive(out + "big-stored.zip", big, true, "", error);
  if (ok && !nodePath.empty()) {
    std::string node, restarter;
    ok = readArgument(nodePath, node, error) && readArgument(restarterPath, restarter, error);
    if (ok) {
      // A real program padded with the same bytes: it still runs (the loader
      // ignores what follows its segments) and extracts like the large entry.
      if (node.size() < big.size()) node.append(big, node.size(), std::string::npos);
      // A 60 MiB program with a 150 MiB large entry has received bytes 60 MiB onward of big,
      // ending at exactly 150 MiB; a program already that long is left as it is.
      ok = writeBigArchive(out + "install.zip", node, false, restarter, error);
    }
  }
  if (!ok) printLine({"make_bench_archives:", error});
  flushOutput();
  return ok ? 0 : 1;
}
