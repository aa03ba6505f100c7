// Any bytes as the thin image the cross build signs ad hoc: signing refuses
// it or signs it, and what it signs must read as a thin Mach-O file whose
// signature verifies under the name given, and must sign again to the same
// bytes. Aborts otherwise, so libFuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "release/macho.h"
#include "release/macho_sign.h"

namespace {

const char kIdentifier[] = "go-pilvaxInstall-mac";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "macho_sign_fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  for (unsigned pageShift : {12u, 14u}) {
    std::string signedImage;
    if (!signAdHoc(image, kIdentifier, pageShift, signedImage).empty()) continue;
    MachOFile read;
    const MachOResult result = readMachO(signedImage, read);
    if (result.status != MachOStatus::Read) fail("the signed image does not read: " + result.text);
    if (read.fat || read.slices.size() != 1) fail("the signed image is not thin");
    const std::string problem = verifyCodeSignature(signedImage, read.slices[0], kIdentifier);
    if (!problem.empty()) fail("the signed image does not verify: " + problem);
    std::string again;
    const std::string second = signAdHoc(signedImage, kIdentifier, pageShift, again);
    if (!second.empty()) fail("the signed image does not sign again: " + second);
    if (again != signedImage) fail("signing a signed image changes it");
  }
  return 0;
}
