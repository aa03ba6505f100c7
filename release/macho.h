#pragma once

// A reader of Mach-O headers: the fat (universal) header and, per slice, the
// header and load commands that say what the slice is, where it runs and
// whether it is signed. Every count and size in the file is checked against
// the bytes actually there before it is used.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace macho {

constexpr uint32_t kFatMagic = 0xcafebabe;    // big-endian, 32-bit offsets
constexpr uint32_t kFatMagic64 = 0xcafebabf;  // big-endian, 64-bit offsets
constexpr uint32_t kMagic32 = 0xfeedface;
constexpr uint32_t kMagic64 = 0xfeedfacf;

constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuArm = 12;
constexpr uint32_t kCpuArch64 = 0x01000000;
constexpr uint32_t kCpuX86_64 = kCpuX86 | kCpuArch64;
constexpr uint32_t kCpuArm64 = kCpuArm | kCpuArch64;
constexpr uint32_t kSubtypeArm64e = 2;
constexpr uint32_t kSubtypeMask = 0x00ffffff;  // the high byte holds capability bits

constexpr uint32_t kFileExecute = 2;

constexpr uint32_t kLcCodeSignature = 0x1d;
constexpr uint32_t kLcVersionMinMacos = 0x24;
constexpr uint32_t kLcVersionMinIos = 0x25;
constexpr uint32_t kLcVersionMinTvos = 0x2f;
constexpr uint32_t kLcVersionMinWatchos = 0x30;
constexpr uint32_t kLcBuildVersion = 0x32;

constexpr uint32_t kPlatformMacos = 1;
constexpr uint32_t kPlatformIos = 2;
constexpr uint32_t kPlatformTvos = 3;
constexpr uint32_t kPlatformWatchos = 4;

/// The first word of an embedded code signature (a big-endian super blob).
constexpr uint32_t kSignatureMagic = 0xfade0cc0;
constexpr uint32_t kCodeDirectoryMagic = 0xfade0c02;
constexpr uint32_t kRequirementsMagic = 0xfade0c01;
constexpr uint32_t kBlobWrapperMagic = 0xfade0b01;  // the CMS signature, empty when ad hoc

/// Blob types in a super blob's index. Types 1 to 7 are also the numbers of
/// the code directory's special slots that hold their hashes.
constexpr uint32_t kSlotCodeDirectory = 0;
constexpr uint32_t kSlotInfo = 1;  // the Info.plist, outside the signature
constexpr uint32_t kSlotRequirements = 2;
constexpr uint32_t kSlotResources = 3;  // a bundle's resources, outside the signature
constexpr uint32_t kSlotEntitlements = 5;
constexpr uint32_t kSlotDerEntitlements = 7;
constexpr uint32_t kSlotLastSpecial = 7;
constexpr uint32_t kSlotAlternateCodeDirectories = 0x1000;  // up to 5 of them
constexpr uint32_t kSlotCms = 0x10000;

constexpr uint8_t kHashSha256 = 2;
constexpr uint32_t kCodeDirectoryScatter = 0x20100;  // the first version with a scatter offset
constexpr uint32_t kCodeDirectoryLimit64 = 0x20300;  // the first version with a 64-bit code limit
constexpr uint32_t kCodeDirectoryExecSeg = 0x20400;  // the first version with the exec segment

}  // namespace macho

struct MachOSlice {
  uint32_t cpuType = 0;
  uint32_t cpuSubtype = 0;
  uint32_t fileType = 0;
  /// From LC_BUILD_VERSION and the older LC_VERSION_MIN_* commands, in order.
  std::vector<uint32_t> platforms;
  /// LC_CODE_SIGNATURE present, pointing at an embedded signature in the slice.
  bool codeSignature = false;
  /// Where the slice lies in the file read (the whole file for a thin one).
  uint64_t offset = 0;
  uint64_t size = 0;
  /// Where the embedded signature lies in the slice, when codeSignature.
  uint32_t signatureOffset = 0;
  uint32_t signatureSize = 0;
};

struct MachOFile {
  bool fat = false;
  std::vector<MachOSlice> slices;  // one for a thin file
};

enum class MachOStatus { Read, NotMachO, Damaged };

struct MachOResult {
  MachOStatus status = MachOStatus::Read;
  /// NotMachO: what the file looks like instead ("an ELF file"), or empty
  /// when nothing is recognised. Damaged: what is wrong, for a message.
  std::string text;
};

/// Reads a thin or fat Mach-O file held in bytes. On NotMachO and Damaged,
/// `out` holds whatever was read before the verdict.
MachOResult readMachO(std::string_view bytes, MachOFile& out);

/// Verifies a slice's embedded code signature as macOS checks it before it
/// runs the slice's pages: the super blob and every code directory in it,
/// each page's SHA-256 up to the code limit, which must be where the
/// signature starts, the hash type (SHA-256), the page size (4 or 16 KiB),
/// the identifier (equal to `identifier` unless that is empty), and the
/// special slots of every blob the signature carries. `file` is the whole
/// file `slice` was read from. Returns "" when all holds, else what is wrong
/// ("page 2 of 3 does not match its hash"). Says nothing about who signed:
/// a certificate's signature (the CMS blob) is not checked.
std::string verifyCodeSignature(std::string_view file, const MachOSlice& slice,
                                std::string_view identifier = {});

/// "arm64", "x86_64", "arm64e", "i386", ...; "cputype 0x…" when unknown.
std::string machOArchName(uint32_t cpuType, uint32_t cpuSubtype);

/// "an executable", "a dynamic library", ...; "a Mach-O file of type N" when unknown.
std::string machOFileTypeName(uint32_t fileType);

/// "macOS", "iOS", ...; "platform N" when unknown.
std::string machOPlatformName(uint32_t platform);
