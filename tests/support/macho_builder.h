#pragma once

// Small synthetic Mach-O files for the reader's and the bundle tool's tests:
// a header, a platform command and a code signature pointing at a minimal
// signature blob. They run nowhere; they only have to read like the real thing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "release/macho.h"

struct MachOShape {
  uint32_t cpuType = macho::kCpuArm64;
  uint32_t cpuSubtype = 0;
  uint32_t fileType = macho::kFileExecute;
  /// LC_BUILD_VERSION, one of the LC_VERSION_MIN_* commands, or 0 for none.
  uint32_t platformCommand = macho::kLcBuildVersion;
  uint32_t platform = macho::kPlatformMacos;  // for LC_BUILD_VERSION
  bool codeSignature = true;
  bool wide = true;  // 64-bit header; false: the 32-bit one
  bool bigEndian = false;
};

/// Where a 64-bit image made from the default shape keeps its parts.
namespace machofixture {
constexpr size_t kCommandCount = 16;
constexpr size_t kCommandsSize = 20;
constexpr size_t kFirstCommand = 32;           // LC_BUILD_VERSION, 24 bytes
constexpr size_t kSignatureCommand = 32 + 24;  // LC_CODE_SIGNATURE, 16 bytes
constexpr size_t kSignatureBlob = kSignatureCommand + 16;
}  // namespace machofixture

/// A thin image.
std::string thinMachO(const MachOShape& shape = {});

/// A fat file of the given little-endian thin images, each at a 4 KiB boundary; the fat
/// records take each image's CPU type from its own header.
std::string fatMachO(const std::vector<std::string>& images, bool fat64 = false);

/// A fat file with a signed arm64 and an unsigned x86_64 slice, as a
/// universal build comes out of the linker.
std::string universalMachO();

/// Big-endian 32-bit word at `at` replaced (the fat header's byte order).
void putBe32(std::string& bytes, size_t at, uint32_t v);
/// Little-endian 32-bit word at `at` replaced (a thin image's byte order).
void putLe32(std::string& bytes, size_t at, uint32_t v);
