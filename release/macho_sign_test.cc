#include "release/macho_sign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release/macho.h"
#include "tests/support/macho_builder.h"

namespace {

using namespace macho;

// An unsigned x86_64 image with the segments a linker writes.
MachOShape linkedX86() {
  MachOShape s;
  s.cpuType = kCpuX86_64;
  s.cpuSubtype = 3;
  s.codeSignature = false;
  s.segments = true;
  return s;
}

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

MachOSlice readThin(const std::string& image) {
  MachOFile file;
  EXPECT_EQ(readMachO(image, file).status, MachOStatus::Read);
  return file.slices.empty() ? MachOSlice{} : file.slices[0];
}

TEST(MachOSign, SignsWhatTheVerifierAndTheLinkersLayoutAccept) {
  for (unsigned shift : {12u, 14u}) {
    SCOPED_TRACE(shift);
    const std::string image = thinMachO(linkedX86());
    std::string signedImage;
    ASSERT_EQ(signAdHoc(image, "go-pilvaxInstall-mac", shift, signedImage), "");
    const MachOSlice slice = readThin(signedImage);
    ASSERT_TRUE(slice.codeSignature);
    EXPECT_EQ(verifyCodeSignature(signedImage, slice, "go-pilvaxInstall-mac"), "");
    // The code up to the signature is the image, padded to 16 bytes, with one
    // more load command; the signature ends the file inside __LINKEDIT.
    EXPECT_EQ(slice.signatureOffset, (image.size() + 15) / 16 * 16);
    EXPECT_EQ(slice.signatureOffset + slice.signatureSize, signedImage.size());
    EXPECT_EQ(signedImage.size() % 16, 0u);
    EXPECT_EQ(signedImage.substr(1024, image.size() - 1024), image.substr(1024));

    // The same bytes again, and from a signed image the same bytes as from
    // the unsigned one: an old signature is replaced, never stacked.
    std::string again, resigned;
    ASSERT_EQ(signAdHoc(image, "go-pilvaxInstall-mac", shift, again), "");
    EXPECT_EQ(again, signedImage);
    ASSERT_EQ(signAdHoc(signedImage, "go-pilvaxInstall-mac", shift, resigned), "");
    EXPECT_EQ(resigned, signedImage);

    // A changed byte of code after signing is caught.
    std::string changed = signedImage;
    changed[5000] ^= 1;
    EXPECT_NE(verifyCodeSignature(changed, slice, "go-pilvaxInstall-mac"), "");
  }
}

TEST(MachOSign, RefusesWhatItCannotSignSoundly) {
  // The code starts 8 bytes after the load commands: no room for 16 more.
  MachOShape noRoom = linkedX86();
  noRoom.textSection = 32 + le32(thinMachO(linkedX86()), 20) + 8;
  MachOShape thin32 = linkedX86();
  thin32.wide = false;
  std::string cut = thinMachO(linkedX86());
  cut.resize(cut.size() - 1);  // __LINKEDIT now claims a byte past the end
  std::string grown = thinMachO(linkedX86()) + std::string(64, '\0');
  MachOShape noSegments;
  noSegments.cpuType = kCpuX86_64;
  noSegments.codeSignature = false;
  struct Case {
    const char* name;
    std::string image, identifier;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"no room for the command", thinMachO(noRoom), "a",
       "it has no room after its load commands for LC_CODE_SIGNATURE"},
      {"32-bit", thinMachO(thin32), "a", "not a 64-bit little-endian Mach-O image"},
      {"a fat file", universalMachO(), "a", "not a 64-bit little-endian Mach-O image"},
      {"cut short", cut, "a", "its __LINKEDIT segment does not end the file"},
      {"bytes after __LINKEDIT", grown, "a", "its __LINKEDIT segment does not end the file"},
      {"no __LINKEDIT", thinMachO(noSegments), "a", "it has no __LINKEDIT segment"},
      {"no identifier", thinMachO(linkedX86()), "", "the identifier must be a name without NUL bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(signAdHoc(c.image, c.identifier, 12, out), c.problem);
  }
}

}  // namespace
