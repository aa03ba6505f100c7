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

// The image with one more 16-byte load command after its others.
std::string withCommand(std::string image, uint32_t cmd, uint32_t a, uint32_t b) {
  const uint32_t count = le32(image, 16), size = le32(image, 20);
  const uint32_t words[] = {cmd, 16, a, b};
  for (size_t i = 0; i < 4; ++i) putLe32(image, 32 + size + 4 * i, words[i]);
  putLe32(image, 16, count + 1);
  putLe32(image, 20, size + 16);
  return image;
}

std::string signedX86() {
  std::string out;
  EXPECT_EQ(signAdHoc(thinMachO(linkedX86()), "a", 12, out), "");
  return out;
}

// A signed image whose LC_CODE_SIGNATURE (the last command) points at
// `at`, where the first word of a signature is written.
std::string signatureMovedTo(uint32_t at) {
  std::string image = signedX86();
  const size_t command = 32 + le32(image, 20) - 16;
  putLe32(image, command + 8, at);
  putLe32(image, command + 12, 12);
  putBe32(image, at, kSignatureMagic);
  return image;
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
  const std::string unsignedX86 = thinMachO(linkedX86());
  std::string commandsShort = unsignedX86;
  putLe32(commandsShort, 20, le32(unsignedX86, 20) + 8);
  // __LINKEDIT is the second command: from 2^64 - 8, for the file's size + 8 bytes.
  std::string linkeditWraps = unsignedX86;
  const size_t linkedit = 32 + le32(unsignedX86, 36);
  putLe32(linkeditWraps, linkedit + 40, 0xfffffff8);
  putLe32(linkeditWraps, linkedit + 44, 0xffffffff);
  putLe32(linkeditWraps, linkedit + 48, static_cast<uint32_t>(unsignedX86.size() + 8));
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
      // Found by fuzzing: each was signed into an image that does not read
      // or verify, the first two past the end of the signed image's bytes.
      {"old signature over the header", signatureMovedTo(28), "a",  // the header's reserved word
       "its old signature lies outside its __LINKEDIT segment"},
      {"old signature in __TEXT", signatureMovedTo(2048), "a",
       "its old signature lies outside its __LINKEDIT segment"},
      {"two LC_CODE_SIGNATURE", withCommand(signedX86(), kLcCodeSignature, 6000, 16), "a",
       "it has more than one LC_CODE_SIGNATURE"},
      {"load commands short of their space", commandsShort, "a",
       "its load commands do not fill the space its header gives them"},
      {"build version too short for the reader", withCommand(unsignedX86, kLcBuildVersion, 1, 0),
       "a", "the file's load command 4 is too short for a build version"},
      {"__LINKEDIT's end wraps to the file's", linkeditWraps, "a",
       "its __LINKEDIT segment does not end the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(signAdHoc(c.image, c.identifier, 12, out), c.problem);
  }
}

}  // namespace
