#include "release/macho_sign.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "release/macho.h"
#include "release/sha256.h"

namespace {

using namespace macho;

constexpr uint32_t kLcSegment64 = 0x19;
constexpr size_t kHeaderSize = 32;
constexpr size_t kSegmentHeader = 72;
constexpr size_t kSectionSize = 80;
constexpr uint32_t kFlagsAdHocLinkerSigned = 0x20002;
constexpr uint64_t kExecSegMainBinary = 1;
// The layout the linker and llvm-strip give a signature: the super blob's
// header and its one index entry padded to 8 bytes, the code directory's
// fixed part (version 0x20400), hashes starting on a 16-byte boundary.
constexpr size_t kBlobHeaders = 24;
constexpr size_t kDirectoryFixed = 88;
constexpr uint32_t kDirectoryVersion = 0x20400;

uint64_t le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

void putLe(std::string& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

void appendBe(std::string& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b += static_cast<char>(v >> (8 * i));
}

uint64_t roundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// What signing needs to know of the load commands.
struct Layout {
  size_t commandsEnd = 0;
  uint32_t count = 0;
  uint64_t firstData = UINT64_MAX;  // the first byte of section or segment data
  size_t linkedit = 0;              // its command's offset; 0: none
  uint64_t textOffset = 0, textSize = 0;
  size_t signatureCommand = 0;  // 0: none
};

bool isZeroFill(uint32_t flags) {
  const uint32_t type = flags & 0xff;
  return type == 0x1 || type == 0xc || type == 0x10;
}

std::string readSegment(std::string_view image, size_t at, uint32_t size, Layout& layout) {
  if (size < kSegmentHeader) return "a segment command is too short";
  const std::string_view name = image.substr(at + 8, 16);
  const uint64_t fileOffset = le(image, at + 40, 8);
  const uint64_t fileSize = le(image, at + 48, 8);
  const uint32_t sections = static_cast<uint32_t>(le(image, at + 64, 4));
  if (sections > (size - kSegmentHeader) / kSectionSize) return "a segment lists too many sections";
  if (name.substr(0, name.find('\0')) == "__TEXT") {
    layout.textOffset = fileOffset;
    layout.textSize = fileSize;
  } else if (name.substr(0, name.find('\0')) == "__LINKEDIT") {
    layout.linkedit = at;
  }
  if (fileOffset > 0 && fileSize > 0) layout.firstData = std::min(layout.firstData, fileOffset);
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t section = at + kSegmentHeader + i * kSectionSize;
    const uint32_t offset = static_cast<uint32_t>(le(image, section + 48, 4));
    const uint32_t flags = static_cast<uint32_t>(le(image, section + 64, 4));
    if (offset != 0 && !isZeroFill(flags)) {
      layout.firstData = std::min<uint64_t>(layout.firstData, offset);
    }
  }
  return "";
}

std::string readLayout(std::string_view image, Layout& layout) {
  if (image.size() < kHeaderSize || le(image, 0, 4) != kMagic64) {
    return "not a 64-bit little-endian Mach-O image";
  }
  layout.count = static_cast<uint32_t>(le(image, 16, 4));
  const uint64_t commandsSize = le(image, 20, 4);
  if (commandsSize > image.size() - kHeaderSize) return "its load commands run past its end";
  layout.commandsEnd = kHeaderSize + commandsSize;
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < layout.count; ++i) {
    if (layout.commandsEnd - at < 8) return "its load commands run past their end";
    const uint32_t cmd = static_cast<uint32_t>(le(image, at, 4));
    const uint32_t size = static_cast<uint32_t>(le(image, at + 4, 4));
    if (size < 8 || size % 8 != 0 || size > layout.commandsEnd - at) {
      return "a load command has a bad size";
    }
    if (cmd == kLcSegment64) {
      std::string problem = readSegment(image, at, size, layout);
      if (!problem.empty()) return problem;
    } else if (cmd == kLcCodeSignature) {
      if (size != 16) return "its LC_CODE_SIGNATURE has a bad size";
      // The one left out would still point at the old signature's bytes.
      if (layout.signatureCommand != 0) return "it has more than one LC_CODE_SIGNATURE";
      layout.signatureCommand = at;
    }
    at += size;
  }
  // A new command goes at the end of the space: a loader walking the
  // commands one by one must reach it.
  if (at != layout.commandsEnd) {
    return "its load commands do not fill the space its header gives them";
  }
  if (layout.linkedit == 0) return "it has no __LINKEDIT segment";
  const uint64_t linkeditOffset = le(image, layout.linkedit + 40, 8);
  if (linkeditOffset > image.size() ||
      le(image, layout.linkedit + 48, 8) != image.size() - linkeditOffset) {
    return "its __LINKEDIT segment does not end the file";
  }
  return "";
}

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  const std::array<uint8_t, 32> d = h.finish();
  return std::string(d.begin(), d.end());
}

// Where the parts of a signature over codeLimit bytes lie.
struct Shape {
  uint64_t pages;
  size_t hashOffset;     // in the code directory
  size_t directorySize;
  size_t total;          // the whole super blob
};

Shape shapeOf(uint64_t codeLimit, size_t identifierSize, unsigned pageShift) {
  Shape s;
  const uint64_t pageSize = uint64_t{1} << pageShift;
  s.pages = roundUp(codeLimit, pageSize) / pageSize;
  s.hashOffset = roundUp(kBlobHeaders + kDirectoryFixed + identifierSize + 1, 16) - kBlobHeaders;
  s.directorySize = s.hashOffset + s.pages * 32;
  s.total = roundUp(kBlobHeaders + s.directorySize, 16);
  return s;
}

// The super blob over `code`, the image up to its code limit.
std::string superBlob(std::string_view code, std::string_view identifier, unsigned pageShift,
                      const Layout& layout, bool executable) {
  const uint64_t pageSize = uint64_t{1} << pageShift;
  const Shape shape = shapeOf(code.size(), identifier.size(), pageShift);
  std::string blob;
  appendBe(blob, kSignatureMagic, 4);
  appendBe(blob, shape.total, 4);
  appendBe(blob, 1, 4);  // one blob: the code directory
  appendBe(blob, kSlotCodeDirectory, 4);
  appendBe(blob, kBlobHeaders, 4);
  blob.resize(kBlobHeaders, '\0');
  appendBe(blob, kCodeDirectoryMagic, 4);
  appendBe(blob, shape.directorySize, 4);
  appendBe(blob, kDirectoryVersion, 4);
  appendBe(blob, kFlagsAdHocLinkerSigned, 4);
  appendBe(blob, shape.hashOffset, 4);
  appendBe(blob, kDirectoryFixed, 4);  // the identifier follows the fixed part
  appendBe(blob, 0, 4);                // no special slots
  appendBe(blob, shape.pages, 4);
  appendBe(blob, code.size(), 4);
  blob += static_cast<char>(32);  // hash size
  blob += static_cast<char>(kHashSha256);
  blob += '\0';  // platform
  blob += static_cast<char>(pageShift);
  appendBe(blob, 0, 4);  // spare
  appendBe(blob, 0, 4);  // scatter
  appendBe(blob, 0, 4);  // team identifier
  appendBe(blob, 0, 4);  // spare
  appendBe(blob, 0, 8);  // 64-bit code limit: the 32-bit one holds it
  appendBe(blob, layout.textOffset, 8);
  appendBe(blob, layout.textSize, 8);
  appendBe(blob, executable ? kExecSegMainBinary : 0, 8);
  blob.append(identifier);
  blob += '\0';
  blob.resize(kBlobHeaders + shape.hashOffset, '\0');
  for (uint64_t i = 0; i < shape.pages; ++i) blob += sha256(code.substr(i * pageSize, pageSize));
  blob.resize(shape.total, '\0');
  return blob;
}

}  // namespace

std::string signAdHoc(std::string_view image, std::string_view identifier, unsigned pageShift,
                      std::string& out) {
  if (identifier.empty() || identifier.find('\0') != std::string_view::npos) {
    return "the identifier must be a name without NUL bytes";
  }
  if (pageShift != 12 && pageShift != 14) return "the page size must be 4 or 16 KiB";
  Layout layout;
  std::string problem = readLayout(image, layout);
  if (!problem.empty()) return problem;
  // What is signed must read as the image it is: the reader is stricter
  // about some commands than the walk above.
  MachOFile read;
  const MachOResult result = readMachO(image, read);
  if (result.status != MachOStatus::Read) return result.text;
  // Code before an old signature stays; the old signature goes.
  size_t codeEnd = image.size();
  if (layout.signatureCommand != 0) {
    codeEnd = le(image, layout.signatureCommand + 8, 4);
    if (codeEnd > image.size()) return "its old signature lies outside it";
    if (codeEnd < layout.commandsEnd || codeEnd < le(image, layout.linkedit + 40, 8)) {
      return "its old signature lies outside its __LINKEDIT segment";
    }
  } else if (layout.commandsEnd + 16 > std::min<uint64_t>(layout.firstData, image.size())) {
    return "it has no room after its load commands for LC_CODE_SIGNATURE";
  }
  const uint64_t codeLimit = roundUp(codeEnd, 16);
  const size_t size = shapeOf(codeLimit, identifier.size(), pageShift).total;
  if (codeLimit + size > UINT32_MAX) return "it is too large for a 32-bit code limit";

  out.assign(image.substr(0, codeEnd));
  out.resize(codeLimit, '\0');
  size_t command = layout.signatureCommand;
  if (command == 0) {
    command = layout.commandsEnd;
    putLe(out, 16, layout.count + 1, 4);
    putLe(out, 20, layout.commandsEnd - kHeaderSize + 16, 4);
    putLe(out, command, kLcCodeSignature, 4);
    putLe(out, command + 4, 16, 4);
  }
  putLe(out, command + 8, codeLimit, 4);
  putLe(out, command + 12, size, 4);
  const uint32_t cpuType = static_cast<uint32_t>(le(image, 4, 4));
  const uint64_t segmentAlign = cpuType == kCpuArm64 ? 0x4000 : 0x1000;
  const uint64_t linkeditOffset = le(out, layout.linkedit + 40, 8);
  const uint64_t linkeditSize = codeLimit + size - linkeditOffset;
  putLe(out, layout.linkedit + 48, linkeditSize, 8);
  const uint64_t vmSize = le(out, layout.linkedit + 32, 8);
  putLe(out, layout.linkedit + 32, std::max(vmSize, roundUp(linkeditSize, segmentAlign)), 8);

  const bool executable = le(image, 12, 4) == kFileExecute;
  out += superBlob(out, identifier, pageShift, layout, executable);
  return "";
}
