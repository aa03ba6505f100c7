#include "tests/support/macho_builder.h"

#include <algorithm>
#include <array>

#include "common/version_mark.h"
#include "install/zip_format.h"
#include "release/sha256.h"

namespace {

// Appends the low n bytes of v: 0x0102 with n = 4 gives 00 00 01 02 when big, otherwise 02 01 00
// 00. Higher bytes are dropped silently.
void putWord(std::string& out, uint64_t v, int n, bool big) {
  for (int i = 0; i < n; ++i) {
    out += static_cast<char>(v >> (8 * (big ? n - 1 - i : i)));
  }
}

void be32(std::string& out, uint64_t v) { putWord(out, v, 4, true); }

std::string sha256(const std::string& data) {
  Sha256 h;
  h.update(data);
  const std::array<uint8_t, 32> d = h.finish();
  return std::string(d.begin(), d.end());
}

constexpr size_t kSliceAlign = 4096;
constexpr size_t kDirectoryHeader = 88;  // version 0x20400: up to the exec segment flags

// The signature's size is known before the code it hashes is final: the
// load command that holds it lies inside that code.
size_t signatureSize(const MachOShape& shape, size_t pages) {
  const size_t blobs = shape.requirements ? 3 : 1;
  const size_t special = shape.requirements ? 2 : 0;
  // With the default shape this is 88 + 2 * 32 + 6 = 158, and the whole signature is 12 + 8 + 158
  // = 178 bytes.
  const size_t directory =
      kDirectoryHeader + (special + pages) * 32 + shape.identifier.size() + 1;
  return 12 + 8 * blobs + directory + (shape.requirements ? 12 + 8 : 0);
}

// A super blob: the code directory, then (with requirements) the empty
// requirement set and the empty CMS wrapper that an ad hoc signature carries.
std::string signature(const MachOShape& shape, const std::string& code, size_t limit) {
  const uint64_t pageSize = uint64_t{1} << shape.pageShift;
  const size_t pages = (limit + pageSize - 1) / pageSize;
  std::string requirements;
  be32(requirements, macho::kRequirementsMagic);
  be32(requirements, 12);
  be32(requirements, 0);
  const uint32_t special = shape.requirements ? 2 : 0;

  std::string hashes;
  // Special hashes are stored backwards, slot 2 before slot 1, because a slot's hash is found by
  // counting back from the first code hash. Slot 1 has nothing to hash here and stays zero.
  for (uint32_t slot = special; slot >= 1; --slot) {
    hashes += slot == macho::kSlotRequirements ? sha256(requirements) : std::string(32, '\0');
  }
  // The last page is hashed at its real length: a limit of 6000 gives 4096 bytes, then 1904. A
  // limit beyond the code can make substr throw.
  for (size_t i = 0; i < pages; ++i) {
    hashes += sha256(code.substr(i * pageSize, std::min<uint64_t>(pageSize, limit - i * pageSize)));
  }
  std::string cd;
  const size_t cdSize = kDirectoryHeader + hashes.size() + shape.identifier.size() + 1;
  be32(cd, macho::kCodeDirectoryMagic);
  be32(cd, cdSize);
  be32(cd, 0x20400);                  // version
  be32(cd, 0x20002);                  // ad hoc, linker-signed
  be32(cd, kDirectoryHeader + special * 32);  // the first code hash
  be32(cd, kDirectoryHeader + hashes.size()); // the identifier
  be32(cd, special);
  be32(cd, pages);
  be32(cd, limit);
  cd += static_cast<char>(32);  // hash size
  cd += static_cast<char>(macho::kHashSha256);
  cd += '\0';                   // platform
  cd += static_cast<char>(shape.pageShift);
  be32(cd, 0);                  // spare
  be32(cd, 0);                  // scatter
  be32(cd, 0);                  // team
  be32(cd, 0);                  // spare
  putWord(cd, 0, 8, true);      // 64-bit code limit: unused
  putWord(cd, 0, 8, true);      // exec segment base
  putWord(cd, 0, 8, true);      // exec segment limit
  putWord(cd, 1, 8, true);      // exec segment flags: the main program
  cd += hashes;
  cd += shape.identifier;
  cd += '\0';

  std::string cms;
  be32(cms, macho::kBlobWrapperMagic);
  be32(cms, 8);
  const uint32_t count = shape.requirements ? 3 : 1;
  std::string out;
  be32(out, macho::kSignatureMagic);
  // The 20 bytes are the 12 of the requirement set and the 8 of the CMS wrapper. This sum has to
  // match signatureSize.
  be32(out, 12 + 8 * count + cd.size() + (shape.requirements ? 20 : 0));
  be32(out, count);
  uint32_t at = 12 + 8 * count;
  be32(out, macho::kSlotCodeDirectory);
  be32(out, at);
  if (shape.requirements) {
    // Offsets count from the start of the super blob: with the default identifier and two pages,
    // the directory sits at 36, the requirements at 36 + 222 = 258 and the wrapper at 270.
    at += cd.size();
    be32(out, macho::kSlotRequirements);
    be32(out, at);
    be32(out, macho::kSlotCms);
    be32(out, at + requirements.size());
  }
  out += cd;
  if (shape.requirements) out += requirements + cms;
  return out;
}

}  // namespace

// The length is unchanged only if at + 4 lies within bytes; nearer the end the string grows, and
// past it replace throws.
void putBe32(std::string& bytes, size_t at, uint32_t v) {
  std::string word;
  putWord(word, v, 4, true);
  bytes.replace(at, 4, word);
}

void putLe32(std::string& bytes, size_t at, uint32_t v) {
  std::string word;
  putWord(word, v, 4, false);
  bytes.replace(at, 4, word);
}

std::string thinMachO(const MachOShape& shape) {
  auto word = [&](std::string& out, uint32_t v) { putWord(out, v, 4, shape.bigEndian); };
  std::string commands;
  uint32_t count = 0;
  auto segment = [&](const char* name, uint64_t offset, uint64_t size, uint32_t sections) {
    word(commands, 0x19);  // LC_SEGMENT_64
    word(commands, 72 + 80 * sections);
    std::string segname(name);
    segname.resize(16, '\0');
    commands += segname;
    putWord(commands, 0x100000000 + offset, 8, shape.bigEndian);  // vmaddr
    putWord(commands, (size + 4095) / 4096 * 4096, 8, shape.bigEndian);
    putWord(commands, offset, 8, shape.bigEndian);
    putWord(commands, size, 8, shape.bigEndian);
    word(commands, 5);  // maxprot
    word(commands, 5);  // initprot
    word(commands, sections);
    word(commands, 0);  // flags
    ++count;
  };
  if (shape.segments) {
    segment("__TEXT", 0, 4096, 1);
    std::string section("__text");
    section.resize(16, '\0');
    commands += section;
    std::string seg("__TEXT");
    seg.resize(16, '\0');
    commands += seg;
    putWord(commands, 0x100000000 + shape.textSection, 8, shape.bigEndian);  // addr
    putWord(commands, 4096 - shape.textSection, 8, shape.bigEndian);         // size
    word(commands, static_cast<uint32_t>(shape.textSection));                // offset
    for (int i = 0; i < 7; ++i) word(commands, 0);  // align, relocations, flags, reserved
    segment("__LINKEDIT", 4096, shape.codeSize - 4096, 0);
  }
  if (shape.platformCommand == macho::kLcBuildVersion) {
    word(commands, macho::kLcBuildVersion);
    word(commands, 24);
    word(commands, shape.platform);
    word(commands, 0x000b0000);  // minimum OS 11.0
    word(commands, 0x000d0000);  // SDK 13.0
    word(commands, 0);           // no tools
    ++count;
  } else if (shape.platformCommand != 0) {
    word(commands, shape.platformCommand);
    word(commands, 16);
    word(commands, 0x000b0000);
    word(commands, 0x000d0000);
    ++count;
  }
  const size_t limit = shape.codeLimit != 0 ? shape.codeLimit : shape.codeSize;
  const size_t pageSize = size_t{1} << shape.pageShift;
  const size_t sigSize = signatureSize(shape, (limit + pageSize - 1) / pageSize);
  if (shape.codeSignature) {
    word(commands, macho::kLcCodeSignature);
    word(commands, 16);
    word(commands, static_cast<uint32_t>(shape.codeSize));
    word(commands, static_cast<uint32_t>(sigSize - shape.signatureSpaceShort));
    ++count;
  }
  std::string out;
  word(out, shape.wide ? macho::kMagic64 : macho::kMagic32);
  word(out, shape.cpuType);
  word(out, shape.cpuSubtype);
  word(out, shape.fileType);
  word(out, count);
  word(out, static_cast<uint32_t>(commands.size()));
  word(out, 0);  // flags
  if (shape.wide) word(out, 0);
  out += commands;
  out += shape.embedded;
  // Filler that differs from page to page, so that a hash of the wrong page fails.
  for (size_t i = out.size(); i < shape.codeSize; ++i) out += static_cast<char>(i * 7 + i / 4096);
  if (shape.codeSignature) out += signature(shape, out, limit);
  return out;
}

std::string fatMachO(const std::vector<std::string>& images, bool fat64) {
  std::string out;
  putWord(out, fat64 ? macho::kFatMagic64 : macho::kFatMagic, 4, true);
  putWord(out, images.size(), 4, true);
  // The table has to fit in front of the first slice: 8 bytes plus 20 per image, or 32 per image
  // with fat64.
  size_t offset = kSliceAlign;
  for (const std::string& image : images) {
    const uint32_t cpuType = zipfmt::le32(image.data() + 4);
    const uint32_t cpuSubtype = zipfmt::le32(image.data() + 8);
    putWord(out, cpuType, 4, true);
    putWord(out, cpuSubtype, 4, true);
    putWord(out, offset, fat64 ? 8 : 4, true);
    putWord(out, image.size(), fat64 ? 8 : 4, true);
    putWord(out, 12, 4, true);  // alignment 2^12
    if (fat64) putWord(out, 0, 4, true);
    offset += (image.size() + kSliceAlign - 1) / kSliceAlign * kSliceAlign;
  }
  for (const std::string& image : images) {
    // The same rounding as for the offsets above: an image of 6178 bytes at 4096 ends at 10274, so
    // the next one starts at 12288.
    out.resize((out.size() + kSliceAlign - 1) / kSliceAlign * kSliceAlign, '\0');
    out += image;
  }
  return out;
}

std::string universalMachO(const std::string& identifier, const std::string& embedded) {
  MachOShape arm64;
  arm64.identifier = identifier;
  arm64.embedded = embedded;
  MachOShape x86 = arm64;
  x86.cpuType = macho::kCpuX86_64;
  x86.cpuSubtype = 3;
  return fatMachO({thinMachO(arm64), thinMachO(x86)});
}

std::string versionMark(const std::string& version) {
  return PILVAX_VERSION_MARK + version + std::string(1, '\0');
}
