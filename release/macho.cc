#include "release/macho.h"

#include <cstdio>

namespace {

using namespace macho;

// Reads fixed-size words from a byte range, refusing any read that would
// pass its end; nothing here trusts an offset it has not checked.
class Bytes {
 public:
  Bytes(std::string_view bytes, bool bigEndian) : b_(bytes), big_(bigEndian) {}
  size_t size() const { return b_.size(); }
  bool has(uint64_t offset, uint64_t n) const {
    return offset <= b_.size() && n <= b_.size() - offset;
  }
  uint32_t u32(size_t at) const { return static_cast<uint32_t>(word(at, 4)); }
  uint64_t u64(size_t at) const { return word(at, 8); }

 private:
  // Callers check has() first.
  uint64_t word(size_t at, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t byte = static_cast<unsigned char>(b_[at + (big_ ? i : n - 1 - i)]);
      v = v << 8 | byte;
    }
    return v;
  }
  std::string_view b_;
  bool big_;
};

uint32_t firstWordBigEndian(std::string_view bytes) { return Bytes(bytes, true).u32(0); }

MachOResult damaged(std::string text) { return {MachOStatus::Damaged, std::move(text)}; }

std::string numbered(const char* what, uint64_t n) { return what + std::to_string(n); }

// One slice: the header, then each load command in turn, each inside the
// space the header gives the commands.
MachOResult readSlice(std::string_view image, const std::string& where, MachOSlice& out) {
  if (image.size() < 4) return damaged(where + " is cut short in its header");
  const uint32_t first = firstWordBigEndian(image);
  bool big;
  bool wide;
  if (first == kMagic64 || first == kMagic32) {
    big = true;
    wide = first == kMagic64;
  } else {
    const uint32_t swapped = Bytes(image, false).u32(0);
    if (swapped != kMagic64 && swapped != kMagic32) {
      return damaged(where + " does not start with a Mach-O header");
    }
    big = false;
    wide = swapped == kMagic64;
  }
  const Bytes b(image, big);
  const size_t headerSize = wide ? 32 : 28;
  const uint32_t commandAlign = wide ? 8 : 4;
  if (!b.has(0, headerSize)) return damaged(where + " is cut short in its header");
  out.cpuType = b.u32(4);
  out.cpuSubtype = b.u32(8);
  out.fileType = b.u32(12);
  const uint32_t count = b.u32(16);
  const uint32_t commandsSize = b.u32(20);
  if (!b.has(headerSize, commandsSize)) {
    return damaged(where + "'s load commands run past its end");
  }
  const uint64_t end = headerSize + uint64_t{commandsSize};
  uint64_t at = headerSize;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string command = where + "'s " + numbered("load command ", i + 1);
    if (end - at < 8) return damaged(command + " lies past the load commands' end");
    const uint32_t cmd = b.u32(at);
    const uint32_t size = b.u32(at + 4);
    if (size < 8 || size % commandAlign != 0) {
      return damaged(command + " has a bad size (" + std::to_string(size) + ")");
    }
    if (size > end - at) return damaged(command + " runs past the load commands' end");
    switch (cmd) {
      case kLcBuildVersion:
        if (size < 24) return damaged(command + " is too short for a build version");
        out.platforms.push_back(b.u32(at + 8));
        break;
      case kLcVersionMinMacos:
      case kLcVersionMinIos:
      case kLcVersionMinTvos:
      case kLcVersionMinWatchos:
        if (size < 16) return damaged(command + " is too short for a minimum version");
        out.platforms.push_back(cmd == kLcVersionMinMacos  ? kPlatformMacos
                                : cmd == kLcVersionMinIos  ? kPlatformIos
                                : cmd == kLcVersionMinTvos ? kPlatformTvos
                                                           : kPlatformWatchos);
        break;
      case kLcCodeSignature: {
        if (size < 16) return damaged(command + " is too short for a code signature");
        const uint32_t offset = b.u32(at + 8);
        const uint32_t length = b.u32(at + 12);
        if (!b.has(offset, length) || length < 12) {
          return damaged(where + "'s code signature lies outside it");
        }
        if (firstWordBigEndian(image.substr(offset, 4)) != kSignatureMagic) {
          return damaged(where + "'s code signature does not start with a signature blob");
        }
        out.codeSignature = true;
        break;
      }
      default:
        break;
    }
    at += size;
  }
  return {};
}

// What the first bytes say a file is, when it is no Mach-O file.
std::string whatElse(std::string_view bytes) {
  if (bytes.empty()) return "an empty file";
  if (bytes.substr(0, 4) == std::string_view("\177ELF", 4)) return "an ELF file";
  if (bytes.substr(0, 2) == "#!") return "a script";
  if (bytes.substr(0, 2) == "MZ") return "a Windows program";
  return "";
}

MachOResult readFat(std::string_view bytes, bool wide, MachOFile& out) {
  const Bytes b(bytes, true);
  out.fat = true;
  const size_t recordSize = wide ? 32 : 20;
  if (!b.has(0, 8)) return damaged("the fat header is cut short");
  const uint32_t count = b.u32(4);
  if (count == 0) return damaged("the fat header lists no slices");
  if (count > (bytes.size() - 8) / recordSize) {
    return damaged("the fat header lists " + std::to_string(count) +
                   " slices, more than the file has room for");
  }
  const uint64_t headersEnd = 8 + uint64_t{count} * recordSize;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t record = 8 + i * recordSize;
    const uint32_t cpuType = b.u32(record);
    const uint32_t cpuSubtype = b.u32(record + 4);
    const uint64_t offset = wide ? b.u64(record + 8) : b.u32(record + 8);
    const uint64_t size = wide ? b.u64(record + 16) : b.u32(record + 12);
    const std::string where =
        numbered("slice ", i + 1) + " (" + machOArchName(cpuType, cpuSubtype) + ")";
    if (offset < headersEnd || !b.has(offset, size)) {
      return damaged(where + " lies outside the file");
    }
    MachOSlice slice;
    MachOResult r = readSlice(bytes.substr(offset, size), where, slice);
    if (r.status != MachOStatus::Read) return r;
    if (slice.cpuType != cpuType) {
      return damaged(where + "'s own header says " +
                     machOArchName(slice.cpuType, slice.cpuSubtype));
    }
    out.slices.push_back(std::move(slice));
  }
  return {};
}

}  // namespace

MachOResult readMachO(std::string_view bytes, MachOFile& out) {
  out = MachOFile{};
  if (bytes.size() >= 4) {
    const uint32_t first = firstWordBigEndian(bytes);
    if (first == kFatMagic || first == kFatMagic64)
      return readFat(bytes, first == kFatMagic64, out);
    const uint32_t swapped = Bytes(bytes, false).u32(0);
    for (uint32_t magic : {kMagic32, kMagic64}) {
      if (first == magic || swapped == magic) {
        MachOSlice slice;
        MachOResult r = readSlice(bytes, "the file", slice);
        if (r.status == MachOStatus::Read) out.slices.push_back(std::move(slice));
        return r;
      }
    }
  }
  return {MachOStatus::NotMachO, whatElse(bytes)};
}

std::string machOArchName(uint32_t cpuType, uint32_t cpuSubtype) {
  switch (cpuType) {
    case kCpuArm64:
      return (cpuSubtype & kSubtypeMask) == kSubtypeArm64e ? "arm64e" : "arm64";
    case kCpuX86_64:
      return "x86_64";
    case kCpuX86:
      return "i386";
    case kCpuArm:
      return "arm";
    case 18:
      return "ppc";
    case 18 | kCpuArch64:
      return "ppc64";
    case kCpuArm | 0x02000000:
      return "arm64_32";
    default: {
      char hex[24];
      std::snprintf(hex, sizeof hex, "cputype 0x%08x", static_cast<unsigned>(cpuType));
      return hex;
    }
  }
}

std::string machOFileTypeName(uint32_t fileType) {
  switch (fileType) {
    case 1:
      return "an object file";
    case kFileExecute:
      return "an executable";
    case 6:
      return "a dynamic library";
    case 7:
      return "a dynamic linker";
    case 8:
      return "a loadable bundle";
    default:
      return "a Mach-O file of type " + std::to_string(fileType);
  }
}

std::string machOPlatformName(uint32_t platform) {
  static const char* const kNames[] = {
      "",         "macOS",        "iOS",           "tvOS",           "watchOS",
      "bridgeOS", "Mac Catalyst", "iOS simulator", "tvOS simulator", "watchOS simulator",
      "DriverKit"};
  if (platform >= 1 && platform < sizeof kNames / sizeof kNames[0]) return kNames[platform];
  return "platform " + std::to_string(platform);
}
