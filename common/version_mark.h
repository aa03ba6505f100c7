#pragma once

// The programs carry their version in their bytes, right after this mark and
// up to a NUL, so that the release tool can read it from the files without
// running them (they are built for another system).
#define PILVAX_VERSION_MARK "pilvax-program-version:"
