// The extraction alone, as the installer runs it: unzipArchive on an archive
// into an empty folder, progress lines on standard output.
//
// usage: unzip_bench ARCHIVE DEST_DIR   (both absolute; exit 0 when the archive opened)

#include <string>

#include "common/output.h"
#include "install/unzip.h"

int main(int argc, char** argv) {
  protectOutput();
  if (argc != 3 || argv[1][0] != '/' || argv[2][0] != '/') {
    printLine({"usage: unzip_bench ARCHIVE DEST_DIR (absolute paths)"});
    flushOutput();
    return 2;
  }
  std::string dest = argv[2];
  if (dest.back() != '/') dest += '/';
  // The archive is named relative to the folder, as dir + tmpZip is: climb
  // to the root from dest, then descend to the archive.
  std::string archiveName;
  for (size_t i = 1; i < dest.size(); ++i) {
    if (dest[i] == '/' && dest[i - 1] != '/') archiveName += "../";
  }
  archiveName += std::string(argv[1] + 1);
  const bool ok = unzipArchive(dest, archiveName);
  flushOutput();
  return ok ? 0 : 1;
}
