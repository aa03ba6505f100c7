#pragma once

// Small synthetic Mach-O files for the reader's and the bundle tool's tests:
// a header, a platform command, filler standing for the code and, when
// signed, an ad hoc signature over it as a linker makes one (SHA-256 of each
// page, the identifier). They run nowhere; they only have to read and verify
// like the real thing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "release/macho.h"

/// Where a 64-bit image made from the default shape keeps its parts.
namespace machofixture {
constexpr size_t kCommandCount = 16;
constexpr size_t kCommandsSize = 20;
constexpr size_t kFirstCommand = 32;           // LC_BUILD_VERSION, 24 bytes
constexpr size_t kSignatureCommand = 32 + 24;  // LC_CODE_SIGNATURE, 16 bytes
constexpr size_t kCodeSize = 6000;             // two 4 KiB pages, the second partial
constexpr size_t kSignatureBlob = kCodeSize;   // the signature follows the code
constexpr size_t kCodeDirectory = kSignatureBlob + 12 + 8;  // a one-entry index first
constexpr size_t kFirstPageHash = kCodeDirectory + 88;      // the hashes, then the identifier
}  // namespace machofixture

struct MachOShape {
  uint32_t cpuType = macho::kCpuArm64;
  uint32_t cpuSubtype = 0;
  uint32_t fileType = macho::kFileExecute;
  /// LC_BUILD_VERSION, one of the LC_VERSION_MIN_* commands, or 0 for none.
  uint32_t platformCommand = macho::kLcBuildVersion;
  uint32_t platform = macho::kPlatformMacos;  // for LC_BUILD_VERSION
  bool wide = true;  // 64-bit header; false: the 32-bit one
  bool bigEndian = false;
  /// The bytes before the signature: header, commands, then filler.
  size_t codeSize = machofixture::kCodeSize;

  bool codeSignature = true;
  std::string identifier = "a.out";
  unsigned pageShift = 12;
  /// Where the signature says the code ends; 0: where it really does.
  size_t codeLimit = 0;
  /// An empty requirements blob in special slot 2 and an empty CMS blob, as
  /// an ad hoc signature made after linking carries them.
  bool requirements = false;
  /// LC_CODE_SIGNATURE's size less than the signature needs (by this much).
  size_t signatureSpaceShort = 0;

  /// Segment commands first, as a linker lays them out: __TEXT from byte 0
  /// with one section at textSection, and __LINKEDIT over the rest of the
  /// code from byte 4096. Only an unsigned image keeps them consistent.
  bool segments = false;
  size_t textSection = 1024;
  /// Bytes at the start of the filler after the commands (a version mark).
  std::string embedded;
};

/// The version mark a program built as `version` carries.
std::string versionMark(const std::string& version);

/// A thin image.
std::string thinMachO(const MachOShape& shape = {});

/// A fat file of the given little-endian thin images, each at a 4 KiB boundary; the fat
/// records take each image's CPU type from its own header.
std::string fatMachO(const std::vector<std::string>& images, bool fat64 = false);

/// A fat file with an arm64 and an x86_64 slice, both signed under
/// `identifier`, as the release build makes them; `embedded` as in MachOShape.
std::string universalMachO(const std::string& identifier = "a.out",
                           const std::string& embedded = "");

/// Big-endian 32-bit word at `at` replaced (the fat header's byte order).
void putBe32(std::string& bytes, size_t at, uint32_t v);
/// Little-endian 32-bit word at `at` replaced (a thin image's byte order).
void putLe32(std::string& bytes, size_t at, uint32_t v);
