#include "common/memory_guard.h"

#include <new>
#include <stdexcept>

#include "common/output.h"

void runGuarded(void (*steps)(std::string& stepLine)) {
  std::string stepLine;
  try {
    steps(stepLine);
    return;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // The request that failed is gone with the unwinding; one more line
  // usually fits, and when it does not, the run still ends quietly.
  try {
    if (!stepLine.empty()) printLine({stepLine});
  } catch (const std::bad_alloc&) {
  }
}
