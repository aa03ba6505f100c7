// Writes the seeds of fuzz/corpus/zip/ and fuzz/corpus/macho/ into the
// folder given as the only argument (as zip/ and macho/ below it): small
// archives that reach each branch of the reader and the extraction, and
// small Mach-O files, unsigned, signed, thin and fat, so the fuzzer starts
// from there instead of from nothing.
// The seeds named fixture-* are not written here: they are copies of
// archives in tests/fixtures/, made by other archivers.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sys_file.h"
#include "release/macho.h"
#include "release/macho_sign.h"
#include "release/sha256.h"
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

void putWord(std::string& out, uint64_t v, int n, bool big) {
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * (big ? n - 1 - i : i)));
}
void le32(std::string& out, uint64_t v) { putWord(out, v, 4, false); }
void le64(std::string& out, uint64_t v) { putWord(out, v, 8, false); }
void be32(std::string& out, uint64_t v) { putWord(out, v, 4, true); }
uint32_t leWord(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
void name16(std::string& out, const std::string& name) {
  out += name;
  out.resize(out.size() + 16 - name.size(), '\0');
}

// An unsigned 64-bit executable laid out as a linker lays one out, only
// small: __TEXT from byte 0 with one section after room for one more load
// command, __LINKEDIT ending the file, the platform.
std::string thinImage(uint32_t cpuType) {
  constexpr uint64_t kText = 320, kLinkedit = 512, kEnd = 600;
  std::string commands;
  le32(commands, 0x19);  // LC_SEGMENT_64 __TEXT with its section
  le32(commands, 72 + 80);
  name16(commands, "__TEXT");
  le64(commands, 0);          // vmaddr
  le64(commands, 0x1000);     // vmsize
  le64(commands, 0);          // fileoff
  le64(commands, kLinkedit);  // filesize
  le32(commands, 5);
  le32(commands, 5);
  le32(commands, 1);  // one section
  le32(commands, 0);
  name16(commands, "__text");
  name16(commands, "__TEXT");
  le64(commands, kText);
  le64(commands, kLinkedit - kText);
  le32(commands, kText);  // offset
  le32(commands, 4);      // align
  le32(commands, 0);
  le32(commands, 0);
  le32(commands, 0x80000400);  // flags: code
  le32(commands, 0);
  le32(commands, 0);
  le32(commands, 0);
  le32(commands, 0x19);  // LC_SEGMENT_64 __LINKEDIT
  le32(commands, 72);
  name16(commands, "__LINKEDIT");
  le64(commands, 0x1000);
  le64(commands, 0x1000);
  le64(commands, kLinkedit);
  le64(commands, kEnd - kLinkedit);
  le32(commands, 1);
  le32(commands, 1);
  le32(commands, 0);
  le32(commands, 0);
  le32(commands, macho::kLcBuildVersion);
  le32(commands, 24);
  le32(commands, macho::kPlatformMacos);
  le32(commands, 0x000b0000);  // macOS 11
  le32(commands, 0x000b0000);
  le32(commands, 0);  // no tools

  std::string image;
  le32(image, macho::kMagic64);
  le32(image, cpuType);
  le32(image, cpuType == macho::kCpuX86_64 ? 3 : 0);
  le32(image, macho::kFileExecute);
  le32(image, 3);  // commands
  le32(image, commands.size());
  le32(image, 0);
  le32(image, 0);
  image += commands;
  image.resize(kText, '\0');
  for (uint64_t i = kText; i < kEnd; ++i) image += static_cast<char>(i * 7);
  return image;
}

std::string signedImage(uint32_t cpuType, unsigned pageShift) {
  std::string out;
  const std::string problem = signAdHoc(thinImage(cpuType), "go-pilvaxInstall-mac", pageShift, out);
  if (!problem.empty()) {
    std::fprintf(stderr, "make_fuzz_seeds: the seed image cannot be signed: %s\n", problem.c_str());
    std::exit(1);
  }
  return out;
}

// The images one after the other at 16-byte boundaries, behind the fat header.
std::string fatFile(const std::vector<std::string>& images, bool wide) {
  const size_t record = wide ? 32 : 20;
  std::string header;
  be32(header, wide ? macho::kFatMagic64 : macho::kFatMagic);
  be32(header, images.size());
  std::string body;
  size_t at = 8 + record * images.size();
  for (const std::string& image : images) {
    const size_t offset = (at + body.size() + 15) / 16 * 16;
    body.resize(offset - at, '\0');
    be32(header, leWord(image, 4));  // the CPU type and subtype of the image's own header
    be32(header, leWord(image, 8));
    putWord(header, offset, wide ? 8 : 4, true);
    putWord(header, image.size(), wide ? 8 : 4, true);
    be32(header, 4);  // align 2^4
    if (wide) be32(header, 0);
    body += image;
  }
  return header + body;
}

// A big-endian 32-bit header with only LC_VERSION_MIN_MACOSX.
std::string oldImage() {
  std::string image;
  be32(image, macho::kMagic32);
  be32(image, 18);  // ppc
  be32(image, 0);
  be32(image, macho::kFileExecute);
  be32(image, 1);
  be32(image, 16);
  be32(image, 0);
  be32(image, macho::kLcVersionMinMacos);
  be32(image, 16);
  be32(image, 0x000a0400);
  be32(image, 0);
  return image;
}

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  const std::array<uint8_t, 32> d = h.finish();
  return std::string(d.begin(), d.end());
}

// The x86_64 image signed as a signing tool signs after linking: the code
// directory seals an empty requirement set in special slot 2, and an empty
// CMS blob follows, so that the fuzzer starts inside the special slots.
std::string sealedImage() {
  const std::string identifier = "go-pilvaxInstall-mac";
  std::string code = signedImage(macho::kCpuX86_64, 12);
  const size_t command = 32 + leWord(code, 20) - 16;  // the signer's LC_CODE_SIGNATURE
  const uint32_t codeLimit = leWord(code, command + 8);
  code.resize(codeLimit);
  const size_t pages = (codeLimit + 4095) / 4096;

  std::string requirements, cms;
  be32(requirements, macho::kRequirementsMagic);
  be32(requirements, 12);
  be32(requirements, 0);
  be32(cms, macho::kBlobWrapperMagic);
  be32(cms, 8);
  const size_t identOffset = 88, hashOffset = identOffset + identifier.size() + 1 + 2 * 32;
  const size_t directorySize = hashOffset + pages * 32;
  const size_t index = 12 + 3 * 8;
  const size_t total = index + directorySize + requirements.size() + cms.size();
  const size_t space = (total + 15) / 16 * 16;

  // The code covers the load commands, so they say the new size first.
  std::string le;
  le32(le, space);
  code.replace(command + 12, 4, le);
  const size_t linkedit = 32 + leWord(code, 36);  // __TEXT first, __LINKEDIT second
  le.clear();
  le64(le, codeLimit + space - leWord(code, linkedit + 40));
  code.replace(linkedit + 48, 8, le);

  std::string cd;
  be32(cd, macho::kCodeDirectoryMagic);
  be32(cd, directorySize);
  be32(cd, 0x20400);
  be32(cd, 0x20002);  // ad hoc, linker-signed
  be32(cd, hashOffset);
  be32(cd, identOffset);
  be32(cd, 2);  // special slots
  be32(cd, pages);
  be32(cd, codeLimit);
  cd += static_cast<char>(32);
  cd += static_cast<char>(macho::kHashSha256);
  cd += '\0';
  cd += static_cast<char>(12);
  cd.resize(identOffset, '\0');  // spare, scatter, team, 64-bit limit, exec segment: none
  cd += identifier;
  cd += '\0';
  cd += sha256(requirements);   // slot 2
  cd += std::string(32, '\0');  // slot 1, the Info.plist: none
  for (size_t i = 0; i < pages; ++i) cd += sha256(std::string_view(code).substr(i * 4096, 4096));

  std::string blob;
  be32(blob, macho::kSignatureMagic);
  be32(blob, total);
  be32(blob, 3);
  be32(blob, macho::kSlotCodeDirectory);
  be32(blob, index);
  be32(blob, macho::kSlotRequirements);
  be32(blob, index + cd.size());
  be32(blob, macho::kSlotCms);
  be32(blob, index + cd.size() + requirements.size());
  blob += cd + requirements + cms;
  blob.resize(space, '\0');
  return code + blob;
}

struct MachOSeed {
  const char* file;
  std::string bytes;
  bool isSigned;  // every slice, with a signature that verifies
};

std::vector<MachOSeed> machoSeeds() {
  const std::string arm = signedImage(macho::kCpuArm64, 14);
  const std::string x86 = signedImage(macho::kCpuX86_64, 12);
  return {{"unsigned", thinImage(macho::kCpuX86_64), false},
          {"signed-x86_64", x86, true},
          {"signed-arm64", arm, true},
          {"sealed-x86_64", sealedImage(), true},
          {"fat", fatFile({arm, x86}, false), true},
          {"fat64", fatFile({x86, arm}, true), true},
          {"ppc", oldImage(), false}};
}

// A seed that does not read as meant would start the fuzzer outside the
// paths it is meant to start in.
bool readsAsMeant(const MachOSeed& seed) {
  MachOFile read;
  if (readMachO(seed.bytes, read).status != MachOStatus::Read) return false;
  for (const MachOSlice& slice : read.slices) {
    if (verifyCodeSignature(seed.bytes, slice).empty() != seed.isSigned) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds CORPUS_FOLDER\n");
    return 2;
  }
  std::string folder = std::string(argv[1]) + "/";
  for (const Seed& seed : seeds()) {
    if (int err = writeZipFile(folder + "zip/" + seed.file, seed.entries, seed.options)) {
      std::fprintf(stderr, "make_fuzz_seeds: zip/%s: error %d\n", seed.file, err);
      return 1;
    }
  }
  for (const MachOSeed& seed : machoSeeds()) {
    if (!readsAsMeant(seed)) {
      std::fprintf(stderr, "make_fuzz_seeds: macho/%s does not read as meant\n", seed.file);
      return 1;
    }
    if (int err = writeWholeFile(folder + "macho/" + seed.file, seed.bytes, 0644)) {
      std::fprintf(stderr, "make_fuzz_seeds: macho/%s: error %d\n", seed.file, err);
      return 1;
    }
  }
  return 0;
}
