#pragma once

// An ad hoc code signature for one thin Mach-O image, in the form a linker
// writes it (one code directory of SHA-256 page hashes, flagged ad hoc and
// linker-signed, no requirements, no certificate): the cross linker signs
// only arm64 images, and a universal program needs every slice signed to
// pass codesign --verify and notarization.

#include <string>
#include <string_view>

/// Signs `image`, a 64-bit little-endian Mach-O executable whose __LINKEDIT
/// segment ends the file, under `identifier`, with pages of 2^pageShift
/// bytes (12 for x86_64, as its linker makes them). An existing signature is
/// replaced; otherwise LC_CODE_SIGNATURE goes into the room after the load
/// commands. The code limit is the image's end rounded up to 16 bytes; the
/// signature follows it, inside __LINKEDIT. The same input gives the same
/// bytes. Returns "" with the signed image in `out`, else why it cannot be
/// signed.
std::string signAdHoc(std::string_view image, std::string_view identifier, unsigned pageShift,
                      std::string& out);
