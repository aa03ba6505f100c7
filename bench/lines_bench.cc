// Progress lines into standard output, as the extraction prints them: one
// 20-byte line per entry, written a buffer at a time (as into a pipe or a
// file) or each as it is printed (as on a terminal).
//
// usage: lines_bench COUNT buffered|each

#include <cstdlib>
#include <string>

#include "common/output.h"

int main(int argc, char** argv) {
  protectOutput();
  const std::string mode = argc == 3 ? argv[2] : "";
  if (mode != "buffered" && mode != "each") {
    printLine({"usage: lines_bench COUNT buffered|each"});
    flushOutput();
    return 2;
  }
  const long count = std::atol(argv[1]);
  for (long i = 0; i < count; ++i) {
    printLine({"unzip: ", "line-" + std::to_string(100000 + i % 900000)});
    if (mode == "each") flushOutput();
  }
  flushOutput();
  return 0;
}
