// Any bytes as a file the release tool reads as a Mach-O program: the reader
// refuses it or reads it, and every slice it reads goes through the
// signature check. Aborts when what was read does not lie where it says,
// inside the file, so libFuzzer keeps the input; time and memory are bounded
// by run.sh's -timeout and -malloc_limit_mb.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "release/macho.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "macho_fuzz: %s\n", what);
  std::abort();
}

bool inside(uint64_t offset, uint64_t size, uint64_t whole) {
  return offset <= whole && size <= whole - offset;
}

void checkSlices(std::string_view file, const MachOFile& read) {
  if (read.slices.empty()) fail("a file read without a slice");
  if (!read.fat && (read.slices.size() != 1 || read.slices[0].offset != 0 ||
                    read.slices[0].size != file.size())) {
    fail("a thin file read as other than the whole file");
  }
  if (read.slices.size() > 16) fail("more slices than a universal file holds");
  for (size_t i = 0; i < read.slices.size(); ++i) {
    const MachOSlice& s = read.slices[i];
    if (!inside(s.offset, s.size, file.size())) fail("a slice lies outside the file");
    if (s.codeSignature && !inside(s.signatureOffset, s.signatureSize, s.size)) {
      fail("a signature lies outside its slice");
    }
    for (size_t j = 0; j < i; ++j) {
      const MachOSlice& e = read.slices[j];
      if (s.offset < e.offset + e.size && e.offset < s.offset + s.size) fail("slices overlap");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  MachOFile read;
  const MachOResult result = readMachO(file, read);
  if (result.status == MachOStatus::Damaged && result.text.empty()) {
    fail("damaged without saying what is wrong");
  }
  if (result.status != MachOStatus::Read) return 0;
  checkSlices(file, read);
  for (const MachOSlice& slice : read.slices) {
    (void)machOArchName(slice.cpuType, slice.cpuSubtype);
    (void)machOFileTypeName(slice.fileType);
    for (uint32_t p : slice.platforms) (void)machOPlatformName(p);
    const std::string problem = verifyCodeSignature(file, slice);
    if (!slice.codeSignature && problem.empty()) fail("an unsigned slice verified");
    (void)verifyCodeSignature(file, slice, "a.out");
  }
  return 0;
}
