#include "tests/support/macho_builder.h"

#include "install/zip_format.h"

namespace {

void putWord(std::string& out, uint64_t v, int n, bool big) {
  for (int i = 0; i < n; ++i) {
    out += static_cast<char>(v >> (8 * (big ? n - 1 - i : i)));
  }
}

constexpr size_t kSliceAlign = 4096;

}  // namespace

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
  const size_t headerSize = shape.wide ? 32 : 28;
  std::string commands;
  uint32_t count = 0;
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
  const size_t blobOffset = headerSize + commands.size() + (shape.codeSignature ? 16 : 0);
  if (shape.codeSignature) {
    word(commands, macho::kLcCodeSignature);
    word(commands, 16);
    word(commands, static_cast<uint32_t>(blobOffset));
    word(commands, 12);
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
  if (shape.codeSignature) {
    // An empty super blob: the magic, its length, no entries; always big-endian.
    putWord(out, macho::kSignatureMagic, 4, true);
    putWord(out, 12, 4, true);
    putWord(out, 0, 4, true);
  }
  return out;
}

std::string fatMachO(const std::vector<std::string>& images, bool fat64) {
  std::string out;
  putWord(out, fat64 ? macho::kFatMagic64 : macho::kFatMagic, 4, true);
  putWord(out, images.size(), 4, true);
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
    out.resize((out.size() + kSliceAlign - 1) / kSliceAlign * kSliceAlign, '\0');
    out += image;
  }
  return out;
}

std::string universalMachO() {
  MachOShape x86;
  x86.cpuType = macho::kCpuX86_64;
  x86.cpuSubtype = 3;
  x86.codeSignature = false;
  return fatMachO({thinMachO(), thinMachO(x86)});
}
