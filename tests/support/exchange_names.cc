/*
 * Swaps two paths in one system call, with renameat2 on Linux and renamex_np on macOS, and returns
 * false when neither is available or the call fails.
 */
#include "tests/support/exchange_names.h"

#include <fcntl.h>
#include <stdio.h>

bool exchangeNames([[maybe_unused]] const std::string& a, [[maybe_unused]] const std::string& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#elif defined(__APPLE__) && defined(RENAME_SWAP)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
  return false;
#endif
}
