// Writes the ZIP seeds of fuzz/corpus/zip/ into the folder given as the only
// argument: small archives that reach each branch of the reader and the
// extraction, so the fuzzer starts from there instead of from nothing.
// The seeds named fixture-* are not written here: they are copies of
// archives in tests/fixtures/, made by other archivers.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "release/zip_writer.h"

namespace {

// One archive to write: its file name inside the output folder, its entries, and the settings that
// belong to the archive as a whole.
struct Seed {
  const char* file;
  std::vector<ZipBuildEntry> entries;
  ZipBuildOptions options;
};

// Builds the whole list in memory; main does the writing. Entries that need a field changed are
// made as named variables first, and the rest are built in place.
std::vector<Seed> seeds() {
  std::vector<Seed> out;
  out.push_back({"install",
                 {zipFile("go-pilvax", "#!/bin/sh\nexit 0\n", 0755),
                  zipFile("go-pilvaxRestart-mac", "#!/bin/sh\n", 0755),
                  zipFile("pilvax.json", "{\"config\":{}}\n"),
                  zipFile("bootnodes", "enode://a@127.0.0.1:30303\n")},
                 {}});
  out.push_back({"empty", {}, {}});
  // Covers clashes between entries: late/f comes before its own folder, dup appears twice with
  // different content, and the file a has the name of a folder already listed.
  out.push_back({"tree",
                 {zipDirectory("a/"), zipStoredFile("a/b", "ab"), zipDirectory("x/y/z/"),
                  zipFile("late/f", "f"), zipDirectory("late/"), zipFile("dup", "one"),
                  zipFile("dup", "two"), zipFile("a", "file on dir"), zipFile("empty", "")},
                 {}});
  // Only the first two names lie under a top-level __MACOSX folder; the others differ from it by a
  // suffix, by case or by depth.
  out.push_back(
      {"macosx",
       {zipDirectory("__MACOSX/"), zipFile("__MACOSX/._go-pilvax", "meta"),
        zipFile("__MACOSXtail", "t"), zipFile("__macosx", "m"), zipFile("d/__MACOSX", "n")},
       {}});
  // No name here ends in a slash, so a reader can tell a folder only from the host and the
  // attributes. The Unix-style modes sit in the upper 16 bits: 0100644 is 0x81A4, which becomes
  // 0x81A40000.
  out.push_back({"hosts",
                 {zipWithHost(zipFile("dos", ""), zipfmt::kHostMsDos, 0x10),
                  zipWithHost(zipFile("ntfs", ""), zipfmt::kHostNtfs, 0x10),
                  zipWithHost(zipFile("vfat", ""), zipfmt::kHostVfat, 0x10),
                  zipWithHost(zipFile("osx", ""), zipfmt::kHostOsX, 040755u << 16),
                  zipWithHost(zipFile("unixfile", "u"), zipfmt::kHostUnix, 0100644u << 16),
                  zipSymlink("link", "/etc/passwd")},
                 {}});
  // Of the relative names, a/../../x ends one level above the root while a/../b stays inside as b.
  // The last name needs its explicit length of 8, since a plain literal would end at the NUL after
  // three bytes.
  out.push_back(
      {"escapes",
       {zipFile("../x", "x"), zipFile("a/../../x", "x"), zipFile("/abs", "a"), zipDirectory("a/"),
        zipFile("a/../b", "b"), zipFile("a\\b", "c"), zipFile(std::string("nul\0name", 8), "n")},
       {}});

  ZipBuildEntry descriptor = zipFile("descriptor", "data after the header");
  descriptor.dataDescriptor = true;
  ZipBuildEntry wide = zipFile("zip64", "sizes in extra fields");
  wide.zip64 = true;
  // ZIP64 is set separately for an entry and for the end of the archive; this seed uses both,
  // beside an entry with a data descriptor.
  ZipBuildOptions wideEnd;
  wideEnd.zip64End = true;
  wideEnd.comment = "comment";
  out.push_back({"zip64", {descriptor, wide}, wideEnd});

  // Each entry below has a single field overridden and is otherwise well formed, so each one leads
  // to a different check.
  ZipBuildEntry badCrc = zipFile("badcrc", "content");
  badCrc.crc = 0x12345678;
  ZipBuildEntry method = zipFile("method12", "x");
  method.method = 12;
  ZipBuildEntry badLocal = zipFile("badlocal", "y");
  badLocal.localSignature = 0x01020304;
  ZipBuildEntry shortSize = zipFile("short", "longer than recorded");
  // The content is 20 bytes long, but the entry records 4.
  shortSize.uncompressedSize = 4;
  ZipBuildEntry huge = zipStoredFile("huge", "tiny");
  // One below 0xffffffff, the value that sends a reader to the ZIP64 field, so this counts as a
  // real size of almost 4 GiB for four stored bytes.
  huge.uncompressedSize = 0xfffffffeu;
  out.push_back({"damaged", {badCrc, method, badLocal, shortSize, huge}, {}});

  ZipBuildOptions badComment;
  badComment.comment = "c";
  // The recorded length runs 199 bytes past the one-byte comment.
  badComment.commentLength = 200;
  out.push_back({"comment_length", {zipFile("f", "f")}, badComment});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
    return 2;
  }
  std::string folder = std::string(argv[1]) + "/";
  for (const Seed& seed : seeds()) {
    // The first failure ends the run with status 1, and seeds already written stay in the folder.
    if (int err = writeZipFile(folder + seed.file, seed.entries, seed.options)) {
      std::fprintf(stderr, "make_fuzz_seeds: %s: error %d\n", seed.file, err);
      return 1;
    }
  }
  return 0;
}
