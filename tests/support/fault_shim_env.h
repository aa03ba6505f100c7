#pragma once

// The variables that preload the fault shim into a program run by a test,
// or none where there is no shim (it needs Linux's LD_PRELOAD).

#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<std::string> faultShimEnv() {
#if defined(FAULT_SHIM_DIR) && defined(FAULT_SHIM_NAME)
  // ld.so splits LD_PRELOAD at spaces as well as colons, so a build folder
  // whose path holds a space is reached through the search path instead,
  // which splits at colons only.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_LIBRARY_PATH=") + FAULT_SHIM_DIR,
          std::string("LD_PRELOAD=") + FAULT_SHIM_NAME,
          // The shim must not be the reason a sanitizer build refuses to start.
          std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
#else
  return {};
#endif
}
