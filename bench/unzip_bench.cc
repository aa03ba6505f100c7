// The extraction alone, as the installer runs it: unzip's extraction of an
// archive into an empty folder through a rooted handle, progress lines on
// standard output.
//
// usage: unzip_bench ARCHIVE DEST_DIR   (both absolute; exit 0 when the archive opened)

#include <fcntl.h>

#include <string>

#include "common/error_text.h"
#include "common/output.h"
#include "common/sys_file.h"
#include "install/rooted_dir.h"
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
  const std::string archivePath = argv[1];
  printLine({archivePath});
  // The archive lies outside the folder, so it is opened by its own path.
  Fd archive;
  RootedDir root = RootedDir::openPath(dest);
  bool ok = false;
  if (int err = openFile(archivePath, O_RDONLY, 0, archive)) {
    printLine({pathErrorText("open", archivePath, err)});
  } else {
    ok = unzipOpened(std::move(archive), archivePath, root);
  }
  flushOutput();
  return ok ? 0 : 1;
}
